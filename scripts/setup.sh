#!/usr/bin/env bash
# Installs, as root on Debian 12, every Debian package the build and the tests
# need. Only missing packages are installed; the package lists are refreshed
# first when anything is missing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  libgeos-dev libsuperlu-dev libeigen3-dev libfmt-dev nlohmann-json3-dev
  libssl-dev libcurl4-openssl-dev libwxgtk3.2-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  python3
)
# Extra packages a later step needs can be added in scripts/packages.d/*.txt,
# one name a line.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if compgen -G "$here/packages.d/*.txt" > /dev/null; then
  while read -r name; do
    [[ -n "$name" && "$name" != \#* ]] && packages+=("$name")
  done < <(cat "$here"/packages.d/*.txt)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
