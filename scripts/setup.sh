#!/usr/bin/env bash
# Installs the build packages this project needs when they are missing (as root).
set -euo pipefail
need=()
for pkg in cmake ninja-build g++ gfortran clang libgtest-dev libgmock-dev libbenchmark-dev python3 binutils pkg-config lld; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
# libFuzzer's runtime for clang's fuzz targets
if ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  v=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n1)
  [ -n "$v" ] && need+=("libclang-rt-$v-dev")
fi
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${need[@]}"
  else
    echo "missing packages (install as root): ${need[*]}" >&2
  fi
fi
