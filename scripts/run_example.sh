#!/usr/bin/env bash
# Builds the library and runs the example program: one engine session on the
# stand-in database. It runs in build/, where it leaves its timing report.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target engine_example
cd build && ./bin/engine_example "$@"
