#!/usr/bin/env bash
# Set-up, build and every test: the command the README gives and CI runs.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$top/scripts/setup.sh"
bash "$top/scripts/build.sh"
build=${BUILD_DIR:-$top/build}
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
