#!/usr/bin/env bash
# Builds everything and runs the whole test suite. Pass --sanitize for the
# AddressSanitizer + UndefinedBehaviorSanitizer build (in build-asan/).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=build; opts=()
if [ "${1:-}" = "--sanitize" ]; then dir=build-asan; opts=(-DACP_SANITIZE=ON -DACP_BENCH=OFF); fi
jobs=$(nproc)
cmake -S . -B "$dir" -G Ninja "${opts[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
