#!/usr/bin/env bash
# Builds everything and runs the whole test suite (in build/).
#   --sanitize  the AddressSanitizer + UndefinedBehaviorSanitizer build (in build-asan/)
#   --clang     the clang build with the libFuzzer programs (in build-clang/)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=build; opts=()
case "${1:-}" in
  --sanitize) dir=build-asan; opts=(-DACP_SANITIZE=ON -DACP_BENCH=OFF) ;;
  --clang) dir=build-clang; opts=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DACP_FUZZ=ON) ;;
  "") ;;
  *) echo "usage: $0 [--sanitize | --clang]" >&2; exit 2 ;;
esac
jobs=$(nproc)
cmake -S . -B "$dir" -G Ninja "${opts[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
