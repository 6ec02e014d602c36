#!/usr/bin/env bash
# Set-up, build and every test: the command the README gives and CI runs.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$top/scripts/setup.sh"
bash "$top/scripts/build.sh"
build=${BUILD_DIR:-$top/build}
# The window tests need a display: ctest runs under Xvfb.
bash "$top/scripts/with-display.sh" ctest --test-dir "$build" --no-tests=error --output-on-failure -j"${JOBS:-$(nproc)}"
