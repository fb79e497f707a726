#!/usr/bin/env bash
# Builds the library and runs the example program: one engine session on the
# stand-in database. It runs in build/, where it leaves its timing report. build/ is
# configured as the test command configures it (scripts/build_options.sh), so that
# running that one afterwards compiles only the tests and benchmarks.
# ACP_JOBS=N limits the build's jobs (all cores by default).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/build_options.sh
source scripts/build_options.sh
bash scripts/setup.sh
log=$(mktemp)
trap 'rm -f "$log"' EXIT
cmake -S . -B build -G Ninja "${plain_options[@]}" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
# The example plays the engine's Fortran side too: a configure that found no Fortran
# compiler leaves it out, and says so.
if ! ninja -C build -t query engine_example >/dev/null 2>&1; then
  echo "run_example.sh: the example program is not built in build/:" >&2
  sed -n 's/^-- \(No Fortran compiler.*\)/  \1/p' "$log" >&2
  echo "  The example's engine side is partly Fortran: install gfortran (scripts/setup.sh does so as root)" \
    "or name a Fortran compiler in FC, then run this again." >&2
  exit 1
fi
cmake --build build -j "${ACP_JOBS:-$(nproc)}" --target engine_example
cd build && ./bin/engine_example "$@"
