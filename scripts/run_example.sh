#!/usr/bin/env bash
# Builds the library and runs the example program that plays the engine on the
# stand-in database.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target engine_example
./build/bin/engine_example "$@"
