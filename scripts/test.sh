#!/usr/bin/env bash
# Builds everything and runs the whole test suite (in build/).
#   --sanitize  the AddressSanitizer + UndefinedBehaviorSanitizer build (in build-asan/)
#   --clang     the clang build with the libFuzzer programs (in build-clang/)
#   --tsan      the ThreadSanitizer build of the notification, database and class-table tests
#               (in build-tsan/)
# ACP_JOBS=N limits the build's and ctest's jobs (all cores by default).
# Without a Fortran compiler the suite's Fortran programs, the example program and the
# soak cannot be built: the command then stops and says so, unless ACP_NO_FORTRAN=1
# asks for the run without them, which then names the tests it left out.
# One build a run: given two options, it names them and stops before it installs or
# builds anything (run it once for each, or .ci/run for all of them).
set -euo pipefail
usage="usage: $0 [--sanitize | --clang | --tsan]"
if [ $# -gt 1 ]; then
  echo "test.sh: one build a run, but $# options were given ($*): run test.sh once for each" >&2
  echo "$usage" >&2
  exit 2
fi
case "${1:-}" in
  "" | --sanitize | --clang | --tsan) ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
# The plain build's options, the same as the example's (scripts/build_options.sh);
# the other builds add theirs.
# shellcheck source=scripts/build_options.sh
source scripts/build_options.sh
bash scripts/setup.sh
dir=build
opts=("${plain_options[@]}")
case "${1:-}" in
  --sanitize) dir=build-asan; opts+=(-DACP_SANITIZE=ON -DACP_BENCH=OFF) ;;
  --tsan) dir=build-tsan; opts+=(-DACP_TSAN=ON -DACP_BENCH=OFF) ;;
  # The benchmarks are built (with the soak, which runs) in build/ only: no stage runs
  # them under a sanitizer, and the clang build would compile and link them for nothing.
  --clang) dir=build-clang; opts+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DACP_FUZZ=ON -DACP_BENCH=OFF) ;;
  "") ;;
esac
jobs=${ACP_JOBS:-$(nproc)}
cmake -S . -B "$dir" -G Ninja "${opts[@]}" >/dev/null
# The tests the configure left out for want of a Fortran compiler (none when it found
# one; the ThreadSanitizer run below picks no Fortran test).
left_out=()
if [ "$dir" != build-tsan ] && [ -f "$dir/tests_left_out.txt" ]; then
  mapfile -t left_out <"$dir/tests_left_out.txt"
fi
if [ ${#left_out[@]} -gt 0 ] && [ "${ACP_NO_FORTRAN:-}" != 1 ]; then
  echo "test.sh: no Fortran compiler was found, so the whole suite cannot run: ${#left_out[@]} tests" \
    "(${left_out[*]}) need one." >&2
  echo "  Install gfortran (scripts/setup.sh does so as root) or name a Fortran compiler in FC, then run this" \
    "again; ACP_NO_FORTRAN=1 runs the other tests without them." >&2
  exit 1
fi
if [ "$dir" = build-tsan ]; then
  # Deliveries on the database's own thread while the caller registers, holds and
  # releases: the stand-in database's tests and the notification tests of the core
  # and of the C interface; threads on the flat interface at once (one handle, a delete, the
  # manager's first use, one batch); threads loading a server through the class tables;
  # reads of the engine stand-in's trace racing its recording switch; marks, updates and
  # removals on a thread started inside a call out of the EO work, and the record of such
  # calls in flight entered, left and read at once; threads calling the database link at
  # once; typed proxies copied while another thread deletes. A program whose run below
  # picks cases by filter is compiled from the sources that hold them (TSAN_SOURCES in its
  # suite's CMakeLists.txt): a case a filter names lives there.
  tsan_tests=(platform_adb_tests core_tests api_c_tests api_threads_tests api_notify_memory_tests com_tests
    hier_eo_tests hier_ads_tests records_class_tests)
  cmake --build "$dir" -j "$jobs" --target "${tsan_tests[@]}"
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
  "$dir/bin/platform_adb_tests"
  "$dir/bin/com_tests" --gtest_filter='*ClassTable*'
  "$dir/bin/core_tests" --gtest_filter='*otif*'
  "$dir/bin/api_c_tests" --gtest_filter='*otif*'
  "$dir/bin/api_threads_tests"
  "$dir/bin/api_notify_memory_tests"
  "$dir/bin/hier_eo_tests" --gtest_filter='*Racing*:*ThreadInsideACall*:*GlobalInsideACall*:*AThreadEndedInsideACall*'
  "$dir/bin/hier_ads_tests" --gtest_filter='*ThreadsGetting*:*ThreadsMixing*'
  "$dir/bin/records_class_tests" --gtest_filter='*Racing*'
  exit 0
fi
cmake --build "$dir" -j "$jobs"
# A run that finds no test fails.
ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 --no-tests=error
if [ ${#left_out[@]} -gt 0 ]; then
  echo "test.sh: ACP_NO_FORTRAN=1: ${#left_out[@]} tests left out, for want of a Fortran compiler: ${left_out[*]}"
fi
