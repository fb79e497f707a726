#!/usr/bin/env bash
# Installs the built tree (build/, from scripts/test.sh) into a scratch prefix,
# compiles each installed header that C callers include (cmake/c_headers.txt) alone
# as C and every installed header alone as C++, and builds and runs the user
# programs of examples/consumer against it, once through find_package(Acp), once
# through pkg-config and once linked by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install build --prefix "$prefix" >/dev/null

echo "== C headers"
nheaders=0
while read -r header; do
  case "$header" in ''|'#'*) continue ;; esac
  [ -f "$prefix/include/acp/$header" ] || { echo "not installed: $header" >&2; exit 1; }
  echo "#include \"$header\"" |
    gcc -std=c11 -Wall -Wextra -Wstrict-prototypes -Werror -I"$prefix/include/acp" -x c -c - -o /dev/null ||
    { echo "does not compile as C: $header" >&2; exit 1; }
  nheaders=$((nheaders + 1))
done < cmake/c_headers.txt
echo "$nheaders installed C headers compile alone as C11"

echo "== Internal headers"
# No header that only the library's own sources use is installed
# (cmake/internal_headers.txt), and every header that an installed header includes
# is installed too, so that none of them reaches one.
include=$prefix/include/acp
while read -r header; do
  case "$header" in ''|'#'*) continue ;; esac
  [ ! -e "$include/$header" ] || { echo "internal header installed: $header" >&2; exit 1; }
done < cmake/internal_headers.txt
unresolved=$(cd "$include" && find . \( -name '*.h' -o -name '*.inc' \) -printf '%P\n' | sort |
  while read -r header; do
    sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$header" |
      while read -r included; do
        [ -f "$included" ] || [ -f "$(dirname "$header")/$included" ] ||
          echo "$header includes $included, which is not installed"
      done
  done)
[ -z "$unresolved" ] || { echo "$unresolved" >&2; exit 1; }
echo "no internal header installed; every header the installed ones include is installed"

echo "== C++ headers"
# Every installed header compiles alone as C++20 through -I, as a user's build sees
# it (pkg-config gives -I, not -isystem, so its warnings are the user's); a fragment
# that only another header includes is not named .h. The compiler's checks only
# (-fsyntax-only), one header per process, in parallel.
compile_cxx() {
  local errors
  errors=$(printf '#include "%s"\n' "$1" |
    g++ -std=c++20 -Wall -Wextra -Wpedantic -Werror -I"$include" -x c++ -fsyntax-only - 2>&1) ||
    { printf 'does not compile alone as C++: %s\n%s\n' "$1" "$errors" >&2; return 1; }
}
export -f compile_cxx
export include
(cd "$include" && find . -name '*.h' -printf '%P\n') | sort >"$work/cxx-headers"
xargs -P "$(nproc)" -I{} bash -c 'compile_cxx "$1"' _ {} <"$work/cxx-headers" ||
  { echo "installed headers that do not compile alone as C++" >&2; exit 1; }
echo "$(wc -l <"$work/cxx-headers") installed headers compile alone as C++20 with -Wpedantic"

echo "== find_package(Acp)"
cmake -S examples/consumer -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
programs=(records_consumer flat_consumer flat_sample fortran_consumer)
for p in "${programs[@]}"; do "$work/cmake/$p"; done

echo "== pkg-config acp"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
cflags=$(pkg-config --cflags acp)
libs=$(pkg-config --libs acp)
out=$work/pc
mkdir -p "$out"
# shellcheck disable=SC2086
g++ -std=c++20 -Wall -Wextra -Wpedantic -Werror $cflags examples/consumer/records_consumer.cpp -o "$out/records_consumer" $libs
# shellcheck disable=SC2086
gcc -std=c11 -Wall -Wextra -Werror $cflags examples/consumer/flat_consumer.c -o "$out/flat_consumer" $libs
# shellcheck disable=SC2086
gcc -std=c11 -Wall -Wextra -Werror $cflags examples/consumer/flat_sample.c -o "$out/flat_sample" $libs
# shellcheck disable=SC2086
gfortran examples/consumer/fortran_consumer.f90 -o "$out/fortran_consumer" $libs
for p in "${programs[@]}"; do LD_LIBRARY_PATH=$prefix/lib "$out/$p"; done

echo "== linked by hand"
# As a user links without pkg-config or CMake, with the toolchain's default
# --as-needed: the database is loaded through the installed class table however the
# program was linked. -lacp alone for the Fortran program (AFINITIALIZE starts COM);
# the C sample calls CoInitialize itself, so it names the COM subset too; and the
# three -l's of a program linked for a database that had to be linked.
hand=$work/hand
lib=$prefix/lib
mkdir -p "$hand"
gfortran examples/consumer/fortran_consumer.f90 -L"$lib" -lacp -Wl,-rpath,"$lib" -o "$hand/fortran_consumer"
gcc examples/consumer/flat_sample.c -I"$prefix/include/acp" -L"$lib" -lacp -lacp_com -Wl,-rpath,"$lib" \
  -o "$hand/flat_sample"
gcc examples/consumer/flat_sample.c -I"$prefix/include/acp" -L"$lib" -lacp -lacp_adb -lacp_com \
  -Wl,-rpath,"$lib" -o "$hand/flat_sample_three"
hand_programs=(fortran_consumer flat_sample flat_sample_three)
for p in "${hand_programs[@]}"; do "$hand/$p"; done
# With no library to serve the database's class the sample says why it stops.
sed 's/libacp_adb\.so/libacp_none.so/' "$lib/acp_com.classes" >"$hand/none.classes"
if why=$(ACP_COM_CLASSES=$hand/none.classes "$hand/flat_sample" 2>&1); then
  echo "flat_sample ran without a database" >&2; exit 1
fi
grep -q "no database" <<<"$why" || { printf 'flat_sample stopped without saying why: %s\n' "$why" >&2; exit 1; }
echo "$why"
echo "package: $((2 * ${#programs[@]} + ${#hand_programs[@]})) consumer programs built and ran"
