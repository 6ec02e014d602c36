#!/usr/bin/env bash
# The analysis-run tests (or the test programs named as arguments) built
# with ThreadSanitizer in their own build folder (./build-tsan, or
# $TSAN_BUILD_DIR) and run once under a display. Any report fails the run.
# The toolkit's libraries are not instrumented: scripts/tsan.supp silences
# what the sanitizer cannot see synchronised inside them.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TSAN_BUILD_DIR:-$top/build-tsan}
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(gui_run_window_test)
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" \
  -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=thread" \
  -DOSTRILO_BUILD_BENCH=OFF -DOSTRILO_BUILD_FUZZ=OFF ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER}
cmake --build "$build" -j"${JOBS:-4}" --target "${targets[@]}"
export TSAN_OPTIONS="halt_on_error=0 exitcode=66 suppressions=$top/scripts/tsan.supp${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
status=0
for t in "${targets[@]}"; do
  program=$(find "$build/tests" -type f -name "$t" -perm -u+x | head -n1)
  bash "$top/scripts/with-display.sh" "$program" || status=1
done
exit $status
