#!/usr/bin/env bash
# The whole suite once more, built with AddressSanitizer and
# UndefinedBehaviorSanitizer in its own build folder (./build-sanitize, or
# $SANITIZE_BUILD_DIR). Any sanitizer report, a leak included, fails the run.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${SANITIZE_BUILD_DIR:-$top/build-sanitize}
bash "$top/scripts/setup.sh"
# The fuzzer is sanitized already and the benchmarks are not tests.
BUILD_DIR="$build" bash "$top/scripts/build.sh" \
  -DOSTRILO_SANITIZE=ON -DOSTRILO_BUILD_BENCH=OFF -DOSTRILO_BUILD_FUZZ=OFF
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# Only system libraries' own leaks are listed there (see the file).
export LSAN_OPTIONS="suppressions=$top/scripts/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# The toolkit's accessibility bridge is not started: it keeps its D-Bus
# connection to the end of the process, and no test needs it.
export NO_AT_BRIDGE=1
bash "$top/scripts/with-display.sh" ctest --test-dir "$build" --no-tests=error --output-on-failure -j"${JOBS:-$(nproc)}"
