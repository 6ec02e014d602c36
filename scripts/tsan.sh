#!/usr/bin/env bash
# The analysis core's tests once more, built with ThreadSanitizer in their own
# build folder (./build-tsan-core, or $TSAN_CORE_BUILD_DIR) without the
# window, the benchmarks and the fuzzer; arguments go to the configure step
# (a compiler launcher, say). Any report, in a test program or in a program
# a test starts, fails the test it came from. Not part of CI: a cold build
# here costs about what the address-sanitized one does, and CI's two passes
# already fill most of its time. The window's own threaded tests have
# scripts/thread-sanitize.sh. Line tables are all a report needs: full debug
# information makes the instrumented objects several times heavier.
#
# Thread leaks are not reported: every thread of ours is joined (a
# std::thread left joinable ends the program), so a leak can only be a
# process that ends at once with work still running, which the program does
# on purpose when interrupted (the test of signals during the writes) and on
# its quick exit after a finished run.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TSAN_CORE_BUILD_DIR:-$top/build-tsan-core}
bash "$top/scripts/setup.sh"
BUILD_DIR="$build" bash "$top/scripts/build.sh" \
  -DOSTRILO_BUILD_GUI=OFF -DOSTRILO_BUILD_BENCH=OFF -DOSTRILO_BUILD_FUZZ=OFF \
  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
  -DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=thread \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "$@"
export TSAN_OPTIONS="halt_on_error=0 exitcode=66 second_deadlock_stack=1 report_thread_leaks=0${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
ctest --test-dir "$build" --label-exclude gui --output-on-failure -j"${JOBS:-$(nproc)}"
