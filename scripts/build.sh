#!/usr/bin/env bash
# Configures and builds into ./build (or $BUILD_DIR); arguments go to the
# configure step. BUILD_TARGETS (space-separated) builds only those targets;
# JOBS sets the number of parallel jobs (default: every core).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
jobs=${JOBS:-$(nproc)}
read -r -a targets <<< "${BUILD_TARGETS:-}"
if ((${#targets[@]})); then
  cmake --build "$build" -j"$jobs" --target "${targets[@]}"
else
  cmake --build "$build" -j"$jobs"
fi
