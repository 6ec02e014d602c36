#!/usr/bin/env bash
# Installs the KiCad action plug-in for the current user: copies plugin/ostrilo
# into KiCad's plug-in folder and records there the path of the built
# `ostrilo` program, which the plug-in starts on the open board.
#
#   bash scripts/install-plugin.sh [KICAD_PLUGIN_FOLDER]
#
# Without a folder: the folder of the KiCad version whose scripting module the
# system's Python finds (else of every KiCad version with a settings folder,
# else of KiCad 6.0), under ${XDG_DATA_HOME:-~/.local/share}/kicad/<version>/
# scripting/plugins. Builds first when the program is missing.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$top/build}
program="$build/src/apps/ostrilo"
[[ -x "$program" ]] || bash "$top/scripts/build.sh"
program=$(cd "$(dirname "$program")" && pwd)/ostrilo

data=${XDG_DATA_HOME:-$HOME/.local/share}/kicad
folders=()
if (($#)); then
  folders=("$1")
else
  version=""
  for py in python3 /usr/bin/python3; do
    version=$(cd / && "$py" -c 'import pcbnew; print(pcbnew.GetMajorMinorVersion())' 2>/dev/null | tail -n 1) && break
    version=""
  done
  if [[ -n "$version" ]]; then
    folders=("$data/$version/scripting/plugins")
  else
    for d in "$data"/*/; do
      [[ -d "$d" ]] && folders+=("${d%/}/scripting/plugins")
    done
    ((${#folders[@]})) || folders=("$data/6.0/scripting/plugins")
  fi
fi

for folder in "${folders[@]}"; do
  target="$folder/ostrilo"
  mkdir -p "$target"
  cp "$top/plugin/ostrilo/__init__.py" "$top/plugin/ostrilo/plugin.py" "$top/plugin/ostrilo/icon.png" "$target/"
  printf '%s\n' "$program" > "$target/program.txt"
  echo "Installed the Railvane plug-in into $target (program: $program)"
done
echo "Restart KiCad's PCB editor (or Tools > External Plugins > Refresh Plugins) to list it."
