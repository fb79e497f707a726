#!/usr/bin/env bash
# Builds the library in build/, configured as scripts/test.sh configures it (nothing
# to do once that has run), installs it into a scratch prefix,
# compiles each installed header that C callers include (cmake/c_headers.txt) alone
# as C and every installed header alone as C++, and builds and runs the user
# programs of examples/consumer against it, once through find_package(Acp) (and the
# Fortran program again from a project in Fortran alone), once through pkg-config and
# once linked by hand. Then, with no Fortran compiler on the path, it takes a copy of
# the sources in as a subproject (add_subdirectory: one program built alone and run,
# then the others; under a multi-config generator: configured, and what one program
# alone builds checked; FetchContent from the local path: configured), installs that
# one build as a distribution lays it out (prefix /usr, its multiarch library folder)
# and builds against it through pkg-config, and configures the library alone at the
# top level. The subproject's project gives its Debug libraries a postfix, as a project
# that installs Debug and Release side by side does, and is built as Debug. Before
# that, the top level with its tests is configured under a multi-config generator: the
# partial vxsync the tests load is each configuration's own file, and a library folder
# shared by two configurations is refused. Last, the top level and that subproject are
# configured with the tests and CMAKE_CONFIGURATION_TYPES set under Ninja and Unix
# Makefiles, which build one configuration: each configures, the partial vxsync one file.
# ACP_JOBS=N limits the jobs of its builds and of its header compiles (all cores by
# default). Each folder configured from the library's sources here takes build/'s
# ACP_WERROR (scripts/build_options.sh): with it on, a warning in them fails the build
# that gives it, and that build's output, kept in a log that is otherwise emptied, is
# printed.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/build_options.sh
source scripts/build_options.sh
bash scripts/setup.sh
jobs=${ACP_JOBS:-$(nproc)}
# Every build below takes as many jobs, those run as the README's lines stand (a
# `cmake --build` without -j) too.
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
cmake -S . -B build -G Ninja "${plain_options[@]}" >/dev/null
# The library and what it loads at run time (its target depends on them), the
# generated headers included: what the install takes.
cmake --build build -j "$jobs" --target acp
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
  # The oldest levels the headers hold to: C99, and C++11 for a C++ caller.
  echo "#include \"$header\"" |
    gcc -std=c99 -Wall -Wextra -Wstrict-prototypes -Werror -I"$prefix/include/acp" -x c -fsyntax-only - ||
    { echo "does not compile as C99: $header" >&2; exit 1; }
  echo "#include \"$header\"" |
    g++ -std=c++11 -Wall -Wextra -Werror -I"$prefix/include/acp" -x c++ -fsyntax-only - ||
    { echo "does not compile as C++11: $header" >&2; exit 1; }
  nheaders=$((nheaders + 1))
done < cmake/c_headers.txt
echo "$nheaders installed C headers compile alone as C99 and as C++11"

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
# Every installed header compiles alone through -I, as a user's build sees it
# (pkg-config gives -I, not -isystem, so its warnings are the user's), as C++17, the
# level Acp::acp asks of its users, and as C++20, the library's own; a fragment that
# only another header includes is not named .h. The compiler's checks only
# (-fsyntax-only), one header per process, in parallel.
compile_cxx() {
  local errors
  errors=$(printf '#include "%s"\n' "$2" |
    g++ -std="$1" -Wall -Wextra -Wpedantic -Werror -I"$include" -x c++ -fsyntax-only - 2>&1) ||
    { printf 'does not compile alone as %s: %s\n%s\n' "$1" "$2" "$errors" >&2; return 1; }
}
export -f compile_cxx
export include
(cd "$include" && find . -name '*.h' -printf '%P\n') | sort >"$work/cxx-headers"
for level in c++17 c++20; do
  xargs -P "$jobs" -I{} bash -c 'compile_cxx "$1" "$2"' _ "$level" {} <"$work/cxx-headers" ||
    { echo "installed headers that do not compile alone as $level" >&2; exit 1; }
done
echo "$(wc -l <"$work/cxx-headers") installed headers compile alone as C++17 and C++20 with -Wpedantic"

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

echo "== find_package(Acp): its target and components"
# Acp::acp names the include folder once, and a component that is not there is
# named in the reason the search gives (a project with no language: no compiler
# to look for).
mkdir -p "$work/components"
cat >"$work/components/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(acp_components LANGUAGES NONE)
find_package(Acp REQUIRED COMPONENTS ${ACP_COMPONENTS})
get_target_property(dirs Acp::acp INTERFACE_INCLUDE_DIRECTORIES)
list(LENGTH dirs n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "Acp::acp names ${n} include folders: ${dirs}")
endif()
CMAKE
cmake -S "$work/components" -B "$work/components/build" -DCMAKE_PREFIX_PATH="$prefix" -DACP_COMPONENTS="com;adb" \
  >"$log" 2>&1
: >"$log"
if cmake -S "$work/components" -B "$work/components/nosuch" -DCMAKE_PREFIX_PATH="$prefix" \
  -DACP_COMPONENTS="com;nosuch" >"$work/components/nosuch.log" 2>&1; then
  echo "find_package(Acp COMPONENTS nosuch) succeeded" >&2
  exit 1
fi
grep -q "Acp has no component nosuch" "$work/components/nosuch.log" ||
  { echo "no reason given for the missing component:" >&2; cat "$work/components/nosuch.log" >&2; exit 1; }
echo "Acp::acp names one include folder; a missing component is named"

echo "== find_package(Acp): the COM subset alone"
# The program the subproject below builds against Acp::com alone builds against the
# installed Acp::com alone as well: the names a project links find the same headers
# either way.
mkdir -p "$work/com_only"
cp scripts/package_check/com_only.cpp "$work/com_only/"
cat >"$work/com_only/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(acp_com_only LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(Acp REQUIRED COMPONENTS com)
add_executable(com_only com_only.cpp)
target_link_libraries(com_only PRIVATE Acp::com)
CMAKE
{
  cmake -S "$work/com_only" -B "$work/com_only/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" &&
    cmake --build "$work/com_only/build"
} >"$log" 2>&1
: >"$log"
"$work/com_only/build/com_only"

echo "== find_package(Acp) from a project at an older C++ level"
# Acp::acp raises the C++ level of a program that links it to the one its headers
# need: a project that asks for C++14 builds the C++ program, also with the headers'
# warnings its own (an -I, as pkg-config gives, not -isystem) and taken as errors.
mkdir -p "$work/level"
cat >"$work/level/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(acp_level LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 14)
set(CMAKE_CXX_EXTENSIONS OFF)
find_package(Acp REQUIRED)
add_executable(records_consumer $PWD/examples/consumer/records_consumer.cpp)
target_link_libraries(records_consumer PRIVATE Acp::acp)
set_target_properties(records_consumer PROPERTIES NO_SYSTEM_FROM_IMPORTED ON)
target_compile_options(records_consumer PRIVATE -Wall -Wextra -Wpedantic -Werror)
CMAKE
{
  cmake -S "$work/level" -B "$work/level/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" &&
    cmake --build "$work/level/build"
} >"$log" 2>&1
: >"$log"
"$work/level/build/records_consumer"
echo "a project at C++14 builds the C++ program through Acp::acp with -Wpedantic -Werror, and runs it"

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
gfortran -std=f2018 -Wall -Werror $cflags examples/consumer/fortran_consumer.f90 -o "$out/fortran_consumer" $libs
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
echo "== No package in the build folder"
# The build folder holds the files written for the install, but not where
# find_package looks: a project pointed at the build folder finds no package there,
# rather than half of one.
cat >"$work/find.cmake" <<'CMAKE'
find_package(Acp CONFIG QUIET)
if(Acp_FOUND OR Acp_CONFIG)
  message(FATAL_ERROR "a package found in the build folder: ${Acp_CONFIG}")
endif()
CMAKE
cmake -DCMAKE_PREFIX_PATH="$PWD/build" -DAcp_DIR="$PWD/build" -P "$work/find.cmake"
echo "find_package(Acp) finds nothing in build/"

echo "== The top level with its tests, under Ninja Multi-Config"
# The top level with its tests under Ninja Multi-Config: the tests' partial vxsync is
# each configuration's own file, in siblings-partial/ of its library folder; two
# configurations given one library folder would share it, and the configure says so.
cmake -S . -B "$work/top-multi" -G "Ninja Multi-Config" "$werror_option" -DACP_BENCH=OFF -DACP_EXAMPLES=OFF \
  >"$log" 2>&1
: >"$log"
for config in Debug Release; do
  steps=$(ninja -C "$work/top-multi" -f "build-$config.ninja" -t commands sibling_vxsync_partial)
  grep -qF -- "-o lib/$config/siblings-partial/libvxsync.so" <<<"$steps" ||
    { echo "Ninja Multi-Config: the tests' partial vxsync is not lib/$config/siblings-partial/libvxsync.so" >&2; exit 1; }
done
if cmake -S . -B "$work/top-shared" -G "Ninja Multi-Config" "$werror_option" -DACP_BENCH=OFF -DACP_EXAMPLES=OFF \
  -DCMAKE_LIBRARY_OUTPUT_DIRECTORY_DEBUG="$work/top-shared/out/lib" \
  -DCMAKE_LIBRARY_OUTPUT_DIRECTORY_RELEASE="$work/top-shared/out/lib" >"$log" 2>&1; then
  echo "Ninja Multi-Config: the tests configured with Debug and Release libraries in one folder" >&2
  exit 1
fi
grep -q "put their libraries in one folder" "$log" ||
  { echo "Ninja Multi-Config: one library folder for two configurations refused without saying why" >&2; exit 1; }
: >"$log"
echo "the top level's tests: the partial vxsync in each configuration's library folder; one folder for two" \
  "configurations refused"

echo "== As a subproject, with no Fortran compiler on the path"
# A copy of the sources as they stand (no build folders), and a path that holds every
# program of this one's but the Fortran compilers, so that CMake finds none.
src=$work/acp-src
mkdir -p "$src"
tar -cf - --exclude='./build*' --exclude=./.git --exclude=__pycache__ . | tar -xf - -C "$src"
nofortran=$work/no-fortran-bin
mkdir -p "$nofortran"
IFS=: read -ra path_dirs <<<"$PATH"
for ((i = ${#path_dirs[@]} - 1; i >= 0; i--)); do # the first folder's program wins
  d=${path_dirs[i]}
  [ -d "$d" ] || continue
  keep=()
  for f in "$d"/*; do
    case ${f##*/} in
      *fortran* | f77 | f90 | f95 | g77 | g95 | ftn | ifort | ifx | flang* | nagfor | xlf* | pgf* | lf95 | fort77) ;;
      *) [ -x "$f" ] && [ ! -d "$f" ] && keep+=("$f") ;;
    esac
  done
  [ ${#keep[@]} -eq 0 ] || ln -sf -t "$nofortran" "${keep[@]}"
done
# CMake then looks for programs in no folder of its own either: it would find the
# compiler in the system's program folder (/usr/bin) beside the C one.
no_fortran() { env -u FC PATH="$nofortran" "$@"; }
nofc=(-DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF)
if no_fortran sh -c 'command -v gfortran || command -v f95'; then
  echo "a Fortran compiler is still on the path" >&2
  exit 1
fi

# The library alone at the top level: configured (the same sources build below).
no_fortran cmake -S "$src" -B "$work/alone" -G Ninja "${nofc[@]}" "$werror_option" -DACP_TESTS=OFF -DACP_BENCH=OFF \
  >"$log" 2>&1
grep -q "No Fortran compiler" "$log" || { echo "the top level did not say what it leaves out" >&2; exit 1; }
: >"$log"
echo "the library alone configures without a Fortran compiler"

# The user's project of examples/consumer/subproject, with two programs of the check's
# own: one that links the COM subset alone and creates the database, and one that
# finds the sibling libraries by name and runs an EO update through them.
cp -r examples/consumer "$work/sub"
cp scripts/package_check/com_only.cpp scripts/package_check/eo_lookup.cpp "$work/sub/subproject/"
cat >>"$work/sub/subproject/CMakeLists.txt" <<'CMAKE'
add_executable(com_only com_only.cpp)
target_link_libraries(com_only PRIVATE Acp::com)
add_executable(eo_lookup eo_lookup.cpp)
target_link_libraries(eo_lookup PRIVATE Acp::acp)
CMAKE
# A project that installs its Debug and Release builds side by side names the Debug
# libraries apart with a postfix: each library, the database, the class table and the
# sibling libraries are then named so in the Debug build, and each names the others so.
postfix=(-DCMAKE_DEBUG_POSTFIX=d)

# FetchContent from the local path: the project configures, Acp::acp found.
no_fortran cmake -S "$work/sub/subproject" -B "$work/fetch" -G Ninja "${nofc[@]}" "$werror_option" \
  -DACP_SOURCE="$src" -DACP_FETCH=ON >"$log" 2>&1
: >"$log"
echo "FetchContent: configured"

# A project that puts its Release libraries and programs in folders of its own under
# its build folder $1 (CMAKE_LIBRARY_OUTPUT_DIRECTORY_RELEASE, ...) and names them with
# the postfix r.
release_folders() {
  release_folders=(-DCMAKE_LIBRARY_OUTPUT_DIRECTORY_RELEASE="$1/rel/lib"
    -DCMAKE_RUNTIME_OUTPUT_DIRECTORY_RELEASE="$1/rel/bin" -DCMAKE_RELEASE_POSTFIX=r)
}
release_folders "$work/multi"

# add_subdirectory under a multi-config generator: building one program alone for a
# configuration builds the libraries, the database and the sibling libraries in that
# configuration's library folder, named as that configuration names them, and the
# class table there names that database (what would be built is read, nothing is
# built); a program that links the COM subset alone builds the database too. The
# Release libraries go to the project's own folder, the class table with them, and no
# two targets write one file (Ninja would not load the build at all). The partial
# vxsync that the library's own tests load is not built for a project that takes the
# library in without them.
no_fortran cmake -S "$work/sub/subproject" -B "$work/multi" -G "Ninja Multi-Config" "${nofc[@]}" "$werror_option" \
  -DACP_SOURCE="$src" "${postfix[@]}" "${release_folders[@]}" >"$log" 2>&1
: >"$log"
for config in Debug:d:acp/lib/Debug Release:r:rel/lib; do
  IFS=: read -r config p dir <<<"$config"
  steps=$(ninja -C "$work/multi" -f "build-$config.ninja" -t commands flat_sample)
  for f in "libacp$p.so.1" "libacp_com$p.so.1" "libacp_adb$p.so.1" "libvxsync$p.so"; do
    grep -qF -- "-o $dir/$f" <<<"$steps" ||
      { echo "Ninja Multi-Config: flat_sample alone does not build $dir/$f" >&2; exit 1; }
  done
  # Read whole before it is searched: grep -q leaves at its match, and a writer still
  # writing then dies of SIGPIPE, which pipefail would take for a failed check.
  steps=$(ninja -C "$work/multi" -f "build-$config.ninja" -t commands com_only)
  grep -qF -- "-o $dir/libacp_adb$p.so.1" <<<"$steps" ||
    { echo "Ninja Multi-Config: com_only alone does not build $dir/libacp_adb$p.so.1" >&2; exit 1; }
  if ninja -C "$work/multi" -f "build-$config.ninja" -t commands sibling_vxsync_partial >/dev/null 2>&1; then
    echo "Ninja Multi-Config: the project without the library's tests has their partial vxsync" >&2
    exit 1
  fi
  table=$work/multi/$dir/acp_com$p.classes
  grep -q "^{6864483F-B4C1-4633-B223-887806A85624}  libacp_adb$p\.so\.1\$" "$table" ||
    { echo "Ninja Multi-Config: $table does not name libacp_adb$p.so.1" >&2; exit 1; }
done
echo "Ninja Multi-Config: one program alone builds the libraries, the database and the sibling libraries in" \
  "lib/<config>/ beside the class table that names that database, postfix d in Debug; in Release, in the" \
  "project's own folder with the postfix r; no partial vxsync"

# The same project's folders for its Release build under the Unix Makefiles generator:
# a program that links the COM subset alone, built, creates the database through the
# class table beside the libraries in the project's folder, where vxsync is linked;
# no partial vxsync is made.
release_folders "$work/make"
no_fortran cmake -S "$work/sub/subproject" -B "$work/make" -G "Unix Makefiles" "${nofc[@]}" "$werror_option" \
  -DACP_SOURCE="$src" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE= -DCMAKE_CXX_FLAGS_RELEASE= \
  "${release_folders[@]}" >"$log" 2>&1
no_fortran cmake --build "$work/make" -j "$jobs" --target com_only >>"$log" 2>&1
: >"$log"
"$work/make/rel/bin/com_only"
# The file that the link line of a sibling library's target $2 writes under the Unix
# Makefiles generator, in the library's build folder $1, as an absolute path (the line
# names it from the target's folder).
linked_as() {
  local siblings=$1/platform/engine/siblings out
  out=$(sed -n 's/.* -o \([^ ]*\) .*/\1/p' "$siblings/CMakeFiles/$2.dir/link.txt")
  (cd "$siblings" && realpath -m "$out")
}
siblings=$work/make/acp/platform/engine/siblings
file=$(linked_as "$work/make/acp" sibling_vxsync)
[ "$file" = "$(realpath -m "$work/make/rel/lib/libvxsyncr.so")" ] ||
  { echo "Unix Makefiles: sibling_vxsync is linked as $file, not rel/lib/libvxsyncr.so" >&2; exit 1; }
if [ -e "$siblings/CMakeFiles/sibling_vxsync_partial.dir" ] || [ -e "$work/make/rel/lib/siblings-partial" ]; then
  echo "Unix Makefiles: the project without the library's tests has their partial vxsync" >&2
  exit 1
fi
echo "Unix Makefiles, Release in the project's folders: com_only built and ran; no partial vxsync"

# add_subdirectory: built as Debug (the library with its stand-ins and the programs, no
# tests, benchmarks or example) and run, the library's folders and link flags coming
# from Acp::acp alone. The program that links the COM subset alone is built first,
# then one that links Acp::acp: what each loads at run time is built with it. The
# Debug flags are left empty, as a build without a build type has them: the naming
# does not depend on them, and the build takes no longer.
no_fortran cmake -S "$work/sub/subproject" -B "$work/sub/build" -G Ninja "${nofc[@]}" "$werror_option" \
  -DACP_SOURCE="$src" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Debug "${postfix[@]}" -DCMAKE_C_FLAGS_DEBUG= \
  -DCMAKE_CXX_FLAGS_DEBUG= >"$log" 2>&1
no_fortran cmake --build "$work/sub/build" -j "$jobs" --target com_only >>"$log" 2>&1
: >"$log"
"$work/sub/build/com_only"
no_fortran cmake --build "$work/sub/build" -j "$jobs" --target flat_sample >>"$log" 2>&1
: >"$log"
"$work/sub/build/flat_sample"
no_fortran cmake --build "$work/sub/build" -j "$jobs" >>"$log" 2>&1
: >"$log"
for p in records_consumer flat_consumer flat_sample eo_lookup; do "$work/sub/build/$p"; done
[ ! -e "$work/sub/build/acp/bin" ] || { echo "the subproject built tests or programs of its own" >&2; exit 1; }
for f in libacpd.so.1 libacp_comd.so.1 libacp_adbd.so.1 libvxsyncd.so acp_comd.classes; do
  [ -f "$work/sub/build/acp/lib/$f" ] || { echo "the Debug build has no acp/lib/$f" >&2; exit 1; }
done
echo "add_subdirectory, Debug, postfix d: com_only and flat_sample built alone and ran; 4 programs built and ran"
# The build's own names are the sibling libraries' in its own folder only, however
# VXSTORE_LIBRARY_PATH names that folder; a folder the user names is searched for
# lib<name>.so, the build's postfix or not.
mkdir -p "$work/user-folder" "$work/postfixed-folder"
ln -s "$work/sub/build/acp/lib" "$work/own-folder"
ln -s "$work/sub/build/acp/lib/libvxsyncd.so" "$work/user-folder/libvxsync.so"
ln -s "$work/sub/build/acp/lib/libvxsyncd.so" "$work/postfixed-folder/libvxsyncd.so"
VXSTORE_LIBRARY_PATH=$work/own-folder "$work/sub/build/eo_lookup"
VXSTORE_LIBRARY_PATH=$work/user-folder "$work/sub/build/eo_lookup" vxsync smeo_updateblocks
if VXSTORE_LIBRARY_PATH=$work/postfixed-folder "$work/sub/build/eo_lookup" vxsync smeo_updateblocks 2>/dev/null; then
  echo "a folder the user names was searched for the build's own name, libvxsyncd.so" >&2
  exit 1
fi
echo "VXSTORE_LIBRARY_PATH: the build's folder by another path has the build's names; a folder of the user's," \
  "libvxsync.so"

echo "== Installed as a distribution lays it out"
# The same build installed under /usr as a package is staged (DESTDIR), its library
# folder the platform's (lib/x86_64-linux-gnu on a multiarch system).
root=$work/root
DESTDIR=$root cmake --install "$work/sub/build" >/dev/null
pc=$(find "$root" -name acp.pc)
madir=$(dirname "$(dirname "$pc")")
echo "library folder: ${madir#"$root"}"
# Versioned libraries: the SONAME names the major version, the plain name is a link
# (the Debug build's postfix in both).
for l in acpd acp_comd acp_adbd vxstored; do
  [ -L "$madir/lib$l.so" ] || { echo "lib$l.so is not a link" >&2; exit 1; }
  soname=$(readelf -d "$madir/lib$l.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  if [ "$soname" != "lib$l.so.1" ] || [ ! -f "$madir/$soname" ]; then
    echo "lib$l.so: SONAME '$soname', not lib$l.so.1 installed" >&2
    exit 1
  fi
done
empty=$(find "$root" -type d -empty)
[ -z "$empty" ] || { printf 'empty folders installed:\n%s\n' "$empty" >&2; exit 1; }
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH
[ "$(pkg-config --variable=includedir acp)" -ef "$root/usr/include/acp" ] ||
  { echo "acp.pc: includedir $(pkg-config --variable=includedir acp)" >&2; exit 1; }
ma=$work/multiarch
mkdir -p "$ma"
# shellcheck disable=SC2046
gcc -std=c11 -Wall -Wextra -Werror examples/consumer/flat_sample.c $(pkg-config --cflags acp) -o "$ma/flat_sample" \
  $(pkg-config --libs acp) -Wl,-rpath,"$(pkg-config --variable=libdir acp)"
"$ma/flat_sample"
echo "libacpd.so.1 and its stand-ins versioned, no empty folder, pkg-config finds the headers and the Debug" \
  "libraries"

echo "== Two configurations installed in one prefix"
# The Debug build (postfix d) and the library's own build installed into one prefix,
# one after the other, each time with their acp.pc files of the same time, as a
# multi-config generator writes them: acp.pc is the one of the build installed last,
# whichever that is, and a program built through it links that build's libraries.
# (The Debug build's library folder is made the plain lib/ first, as the other's is.)
no_fortran cmake -S "$work/sub/subproject" -B "$work/sub/build" -DCMAKE_INSTALL_LIBDIR=lib >"$log" 2>&1
: >"$log"
touch -r "$work/sub/build/acp/CMakeFiles/AcpPackage/pc-Debug/acp.pc" \
  build/CMakeFiles/AcpPackage/pc-RelWithDebInfo/acp.pc
two=$work/two
export PKG_CONFIG_PATH=$two/lib/pkgconfig
for install in "$work/sub/build":d build: "$work/sub/build":d; do
  p=${install##*:}
  cmake --install "${install%:*}" --prefix "$two" >"$log" 2>&1
  : >"$log"
  read -ra libs <<<"$(pkg-config --libs-only-l acp)"
  [ "${libs[*]}" = "-lacp$p -lacp_com$p -lvxstore$p" ] ||
    { echo "acp.pc after the install of ${install%:*}: ${libs[*]}" >&2; exit 1; }
done
# shellcheck disable=SC2046
gcc -std=c11 examples/consumer/flat_sample.c $(pkg-config --cflags acp) -o "$two/flat_sample" \
  $(pkg-config --libs acp) -Wl,-rpath,"$two/lib"
readelf -d "$two/flat_sample" | grep -qF '[libacpd.so.1]' || { echo "flat_sample does not link libacpd.so.1" >&2; exit 1; }
"$two/flat_sample"
echo "acp.pc is the one of the build installed last: Debug, the library's own, Debug again"

echo "== CMAKE_CONFIGURATION_TYPES under a single-configuration generator, with the tests"
# A project may set CMAKE_CONFIGURATION_TYPES for the IDEs it also generates for (here
# to the four usual configurations, which name a folder of their own for one of them at
# most): under Ninja or Unix Makefiles the build still makes one configuration, whose
# library folder the tests' partial vxsync has to itself. The top level and a project that takes the
# sources in with add_subdirectory configure so with the tests, under each generator,
# and the partial vxsync is one file, in siblings-partial/ of that configuration's
# library folder (the project's own for its Release build, and without the Debug
# postfix). Nothing is built: the configure is what could refuse them, and the build
# files name the file. The folders configured above are configured again with the tests
# (what their first configure found out is kept), while the top level under Unix
# Makefiles, a folder of its own, is configured beside them. The configures here search
# no system folder (a Fortran compiler is there): the tests' GoogleTest is named where
# build/ found it.
gtest_dir=$(sed -n 's/^GTest_DIR:PATH=//p' build/CMakeCache.txt)
types=(-DACP_TESTS=ON "-DCMAKE_CONFIGURATION_TYPES=Debug;Release;RelWithDebInfo;MinSizeRel" -DGTest_DIR="$gtest_dir")
partial_in_one_folder() { # generator, build folder, the library's folder in it, the partial vxsync there
  local steps file
  if [ "$1" = Ninja ]; then
    # Ninja loads no build in which two targets write one file.
    steps=$(ninja -C "$2" -t commands sibling_vxsync_partial) ||
      { echo "Ninja, CMAKE_CONFIGURATION_TYPES: the build does not load" >&2; return 1; }
    grep -qF -- "-o ${4#"$2/"}" <<<"$steps" ||
      { echo "Ninja, CMAKE_CONFIGURATION_TYPES: the tests' partial vxsync is not ${4#"$2/"}" >&2; return 1; }
  else
    file=$(linked_as "$3" sibling_vxsync_partial)
    [ "$file" = "$(realpath -m "$4")" ] ||
      { echo "Unix Makefiles, CMAKE_CONFIGURATION_TYPES: the tests' partial vxsync is linked as $file, not $4" >&2
        return 1; }
  fi
}
top_make() {
  no_fortran cmake -S "$src" -B "$work/top-make" -G "Unix Makefiles" "${nofc[@]}" "$werror_option" -DACP_BENCH=OFF \
    -DACP_EXAMPLES=OFF "${types[@]}"
  partial_in_one_folder "Unix Makefiles" "$work/top-make" "$work/top-make" \
    "$work/top-make/lib/siblings-partial/libvxsync.so"
}
configured_again() {
  no_fortran cmake -S "$src" -B "$work/alone" "${types[@]}"
  partial_in_one_folder Ninja "$work/alone" "$work/alone" "$work/alone/lib/siblings-partial/libvxsync.so"
  no_fortran cmake -S "$work/sub/subproject" -B "$work/sub/build" "${types[@]}"
  partial_in_one_folder Ninja "$work/sub/build" "$work/sub/build/acp" \
    "$work/sub/build/acp/lib/siblings-partial/libvxsync.so"
  no_fortran cmake -S "$work/sub/subproject" -B "$work/make" "${types[@]}"
  partial_in_one_folder "Unix Makefiles" "$work/make" "$work/make/acp" \
    "$work/make/rel/lib/siblings-partial/libvxsync.so"
}
# Both run to their end (nothing is left running), each into a log of its own, shown
# when it failed.
top_make >"$work/top-make.log" 2>&1 &
first=$!
configured_again >"$work/configured-again.log" 2>&1 &
second=$!
failed=()
wait "$first" || failed+=("$work/top-make.log")
wait "$second" || failed+=("$work/configured-again.log")
[ ${#failed[@]} -eq 0 ] || { cat "${failed[@]}" >&2; exit 1; }
echo "Ninja and Unix Makefiles, CMAKE_CONFIGURATION_TYPES of four configurations, the tests on: the top level" \
  "and the add_subdirectory project (Debug, postfix d; Release in its own folder) configured, the partial vxsync" \
  "one file"

echo "package: $((2 * ${#programs[@]} + 16)) consumer programs built and ran, one or two each way by the lines the installing page shows"
