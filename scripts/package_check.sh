#!/usr/bin/env bash
# Installs the built tree (build/, from scripts/test.sh) into a scratch prefix,
# compiles each installed header that C callers include (cmake/c_headers.txt) alone
# as C and every installed header alone as C++, and builds and runs the user
# programs of examples/consumer against it, once through find_package(Acp) (and the
# Fortran program again from a project in Fortran alone), once through pkg-config and
# once linked by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
# The log of the lines the installing page shows, printed when one of them failed.
log=$work/log
trap 'status=$?; if [ "$status" -ne 0 ] && [ -s "$log" ]; then cat "$log" >&2; fi; rm -rf "$work"' EXIT
prefix=$work/prefix
# The programs find the installed libraries only as the page says (a run path, or
# the variable set on the line that runs them), never through the caller's own.
unset LD_LIBRARY_PATH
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

# Each way runs the lines that docs/installing.md shows for it (tests/readme/ checks
# that the page shows them as they stand here), in a copy of the programs' folder,
# with the installed tree in $prefix; their output goes to the log, and the programs'
# own last lines are shown. Each way then builds and runs every program.
way() {
  rm -rf "${work:?}/$1"
  cp -r examples/consumer "$work/$1"
  (cd "$work/$1"; "$1") >"$log" 2>&1
  tail -n "$2" "$log"
  : >"$log"
}
programs=(records_consumer flat_consumer flat_sample fortran_consumer)

echo "== find_package(Acp)"
cmake_lines() {
  # readme: cmake
  cmake -S . -B build -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
  cmake --build build
  build/flat_sample
  # readme: end
}
way cmake_lines 1
for p in "${programs[@]}"; do "$work/cmake_lines/build/$p"; done

echo "== find_package(Acp) from a project in Fortran alone"
# No C or C++ enabled: the package must name no dependency that needs them.
fortran_only_lines() {
  # readme: fortran-only
  cmake -S fortran_only -B build -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
  cmake --build build
  build/fortran_consumer
  # readme: end
}
way fortran_only_lines 1

echo "== pkg-config acp"
# shellcheck disable=SC2046
pkg_config_lines() {
  # readme: pkg-config
  export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
  gcc flat_sample.c $(pkg-config --cflags acp) -o flat_sample $(pkg-config --libs acp) \
    -Wl,-rpath,"$(pkg-config --variable=libdir acp)"
  ./flat_sample
  # readme: end
}
way pkg_config_lines 1
# shellcheck disable=SC2046
library_path_lines() {
  export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
  # readme: library-path
  gcc flat_sample.c $(pkg-config --cflags --libs acp) -o flat_sample
  LD_LIBRARY_PATH=$prefix/lib ./flat_sample
  # readme: end
}
way library_path_lines 1
# Without the run path or the variable the program does not start.
status=0
"$work/library_path_lines/flat_sample" 2>/dev/null || status=$?
[ "$status" -eq 127 ] || { echo "flat_sample without a run path: exit $status, not 127" >&2; exit 1; }
echo "without a run path or LD_LIBRARY_PATH: exit 127, as the page says"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
cflags=$(pkg-config --cflags acp)
libs="$(pkg-config --libs acp) -Wl,-rpath,$(pkg-config --variable=libdir acp)"
out=$work/pc
mkdir -p "$out"
# shellcheck disable=SC2086
g++ -std=c++20 -Wall -Wextra -Wpedantic -Werror $cflags examples/consumer/records_consumer.cpp -o "$out/records_consumer" $libs
# shellcheck disable=SC2086
gcc -std=c11 -Wall -Wextra -Werror $cflags examples/consumer/flat_consumer.c -o "$out/flat_consumer" $libs
# shellcheck disable=SC2086
gcc -std=c11 -Wall -Wextra -Werror $cflags examples/consumer/flat_sample.c -o "$out/flat_sample" $libs
# shellcheck disable=SC2086
gfortran -Wall -Werror $cflags examples/consumer/fortran_consumer.f90 -o "$out/fortran_consumer" $libs
for p in "${programs[@]}"; do "$out/$p"; done

echo "== linked by hand"
# As a user links without pkg-config or CMake, with the toolchain's default
# --as-needed: the database is loaded through the installed class table however the
# program was linked. -lacp alone for the Fortran program (AFINITIALIZE starts COM);
# the C sample calls CoInitialize itself, so it names the COM subset too; and the
# three -l's of a program linked for a database that had to be linked.
by_hand_lines() {
  # readme: by-hand
  gcc flat_sample.c -I"$prefix/include/acp" -o flat_sample -L"$prefix/lib" -lacp -lacp_com -Wl,-rpath,"$prefix/lib"
  gfortran fortran_consumer.f90 -I"$prefix/include/acp" -o fortran_consumer -L"$prefix/lib" -lacp \
    -Wl,-rpath,"$prefix/lib"
  ./flat_sample && ./fortran_consumer
  # readme: end
}
way by_hand_lines 3
hand=$work/by_hand_lines
lib=$prefix/lib
gcc examples/consumer/flat_sample.c -I"$prefix/include/acp" -L"$lib" -lacp -lacp_adb -lacp_com \
  -Wl,-rpath,"$lib" -o "$hand/flat_sample_three"
"$hand/flat_sample_three"
# With no library to serve the database's class the sample says why it stops.
sed 's/libacp_adb\.so/libacp_none.so/' "$lib/acp_com.classes" >"$hand/none.classes"
if why=$(ACP_COM_CLASSES=$hand/none.classes "$hand/flat_sample" 2>&1); then
  echo "flat_sample ran without a database" >&2; exit 1
fi
grep -q "no database" <<<"$why" || { printf 'flat_sample stopped without saying why: %s\n' "$why" >&2; exit 1; }
echo "$why"
echo "package: $((2 * ${#programs[@]} + 6)) consumer programs built and ran, one or two each way by the lines the installing page shows"
