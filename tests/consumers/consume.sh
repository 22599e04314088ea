#!/usr/bin/env bash
# Installs the library and builds hosts against it the ways a user does, outside the source tree.
#
#   consume.sh install       BUILD_DIR PREFIX [CONFIG]      cmake --install of a built tree
#   consume.sh build-install SOURCE_DIR PREFIX LIBDIR INCLUDEDIR PYTHONDIR
#                                                            a fresh configure that names the
#                                                            prefix and install folders, then install
#   consume.sh tree          SOURCE_DIR PREFIX LIBDIR INCLUDEDIR PYTHONDIR VERSION [CONFIG]
#                                                            the installed tree, file by file
#   consume.sh find-package  PREFIX LIBDIR                   CMake host through find_package
#   consume.sh refused       PREFIX VERSION                  find_package(gpgpu VERSION) must fail
#   consume.sh no-glew       PREFIX                          a host without GLEW is told so, cleanly
#   consume.sh pkg-config    PREFIX LIBDIR VERSION           C++ host through pkg-config flags only
#   consume.sh c-host        PREFIX LIBDIR                   C host through find_package
#   consume.sh subproject    SOURCE_DIR add_subdirectory|FetchContent
#   consume.sh system-paths  SOURCE_DIR PREFIX               a configure for a system prefix puts
#                                                            each file where the machine's python3,
#                                                            loader, pkg-config and CMake look
#   consume.sh examples      SOURCE_DIR PREFIX LIBDIR        the source tree's examples/, unchanged,
#                                                            built against the installed package
#   consume.sh python-host   PREFIX LIBDIR PYTHONDIR         the installed Python package, in place
#                                                            and with the prefix moved
#
# WORK (the test's own scratch folder), CMAKE, CC and CXX come from the environment; the consumer
# projects are the folders beside this script. Exit status 0 on success, 1 with a reason otherwise.
set -euo pipefail

consumers=$(cd "$(dirname "$0")" && pwd)
cmake=${CMAKE:-cmake}

die() {
  printf 'consume.sh: %s\n' "$*" >&2
  exit 1
}

# A fresh copy of the consumer projects, so that nothing of the source tree is in reach of a host.
fresh_work() {
  rm -rf "$WORK"
  mkdir -p "$WORK"
  cp -R "$consumers"/. "$WORK/src"
}

# A host on the GLUT way, and the C host always (it opens its own GLUT window), needs a display.
# Without one GLUT fails; say why plainly rather than leave GLUT's one line as the only reason.
run_host() {
  if [ -z "${DISPLAY:-}" ] && { [ "${GPGPU_CONTEXT:-}" = glut ] || [ "$command" = c-host ]; }; then
    die "no X display to run $1 on; run the tests through scripts/test.sh," \
      "or scripts/with-display.sh ctest"
  fi
  "$@" || die "$1 failed with status $?"
}

configure() {
  "$cmake" -S "$1" -B "$2" "${@:3}" >"$2.log" 2>&1 || { cat "$2.log" >&2; die "configuring $1 failed"; }
}

build() {
  "$cmake" --build "$1" -j 4 >"$1.build.log" 2>&1 || { cat "$1.build.log" >&2; die "building $1 failed"; }
}

# The package that configure found, from the consumer's cache: a host built against some other
# gpgpu on the machine would prove nothing about this one.
expect_package_from() {
  local found
  found=$(sed -n 's/^gpgpu_DIR:[A-Z]*=//p' "$1/CMakeCache.txt")
  [ "$found" = "$2" ] || die "find_package took gpgpu from '$found', not from '$2'"
}

command=${1:-}
shift || true
case "$command" in
install)
  build_dir=$1 prefix=$2 config=${3:-}
  rm -rf "$prefix"
  "$cmake" --install "$build_dir" ${config:+--config "$config"} --prefix "$prefix"
  ;;

build-install)
  source_dir=$1 prefix=$2 libdir=$3 includedir=$4 pythondir=$5
  rm -rf "$WORK" "$prefix"
  mkdir -p "$WORK"
  configure "$source_dir" "$WORK/build" -DCMAKE_BUILD_TYPE=Release -DGPGPU_WERROR=ON \
    -DGPGPU_BUILD_TESTS=OFF -DGPGPU_BUILD_EXAMPLES=OFF -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR="$libdir" -DCMAKE_INSTALL_INCLUDEDIR="$includedir" \
    -DGPGPU_INSTALL_PYTHONDIR="$pythondir"
  build "$WORK/build"
  "$cmake" --install "$WORK/build"
  ;;

tree)
  source_dir=$1 prefix=$2 libdir=$3 includedir=$4 pythondir=$5 version=$6 config=${7:-}
  config=$(printf '%s' "${config:-noconfig}" | tr '[:upper:]' '[:lower:]')
  # The package's modules as they are in the source (a subpackage's, as gpgpu/dask/'s, by their
  # path under gpgpu/), the record install writes beside them, and the compiled module, named for
  # the interpreter CMake builds it for (the system's python3).
  python=$(command -v /usr/bin/python3 || command -v python3)
  native=_native$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
  modules=()
  while IFS= read -r module; do
    modules+=("$module")
  done < <(cd "$source_dir/python/gpgpu" &&
           find . -name '*.py' ! -path '*/__pycache__/*' -printf '%P\n')
  modules+=(_installed.py "$native")
  entries=(
    "f $includedir/gpgpu/util.h"
    "f $includedir/gpgpu/gpgpu.h"
    "f $includedir/gpgpu/kernel.h"
    "f $includedir/gpgpu/kernel.hpp"
    "f $libdir/libgpgpu.so.$version"
    "l $libdir/libgpgpu.so.${version%%.*} -> libgpgpu.so.$version"
    "l $libdir/libgpgpu.so -> libgpgpu.so.${version%%.*}"
    "f $libdir/cmake/gpgpu/gpgpu-config.cmake"
    "f $libdir/cmake/gpgpu/gpgpu-config-version.cmake"
    "f $libdir/cmake/gpgpu/gpgpu-targets.cmake"
    "f $libdir/cmake/gpgpu/gpgpu-targets-$config.cmake"
    "f $libdir/pkgconfig/gpgpu.pc"
    "${modules[@]/#/f $pythondir/gpgpu/}"
  )
  expected=$(
    for entry in "${entries[@]}"; do
      echo "$entry"
      path=${entry#? }
      path=${path%% -> *}
      while [[ $path == */* ]]; do
        path=${path%/*}
        echo "d $path"
      done
    done | sort -u
  )
  actual=$(cd "$prefix" && find . -mindepth 1 \( -type l -printf 'l %P -> %l\n' \) -o \
    \( ! -type l -printf '%y %P\n' \) | sort)
  if [ "$actual" != "$expected" ]; then
    diff <(echo "$expected") <(echo "$actual") >&2 || true
    die "the installed tree differs from the expected one (< expected, > installed)"
  fi
  for header in util.h gpgpu.h kernel.h kernel.hpp; do
    cmp "$source_dir/src/$header" "$prefix/$includedir/gpgpu/$header" ||
      die "the installed $header is not the library's header"
  done
  for module in "${modules[@]}"; do
    [ "$module" = _installed.py ] || [ "$module" = _version.py ] || [ "$module" = "$native" ] ||
      cmp "$source_dir/python/gpgpu/$module" "$prefix/$pythondir/gpgpu/$module" ||
      die "the installed $module is not the package's"
  done
  # The source tree's _version.py reads VERSION beside the tree; the installed one holds it.
  grep -qx "__version__ = \"$version\"" "$prefix/$pythondir/gpgpu/_version.py" ||
    die "the installed _version.py does not hold version $version:" \
      "$(cat "$prefix/$pythondir/gpgpu/_version.py")"
  soname=$(objdump -p "$prefix/$libdir/libgpgpu.so.$version" | awk '$1 == "SONAME" { print $2 }')
  [ "$soname" = "libgpgpu.so.${version%%.*}" ] || die "SONAME is '$soname'"
  ;;

find-package | c-host)
  # Both are CMake projects that find the installed package, each building one host.
  prefix=$1 libdir=$2 host=find_package_host
  [ "$command" = c-host ] && host=c_host
  fresh_work
  configure "$WORK/src/$command" "$WORK/build" -DCMAKE_PREFIX_PATH="$prefix"
  expect_package_from "$WORK/build" "$prefix/$libdir/cmake/gpgpu"
  build "$WORK/build"
  run_host "$WORK/build/$host"
  ;;

refused)
  prefix=$1 wanted=$2
  fresh_work
  if "$cmake" -S "$WORK/src/find-package" -B "$WORK/build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DGPGPU_WANTED_VERSION="$wanted" >"$WORK/build.log" 2>&1; then
    die "find_package(gpgpu $wanted) accepted the installed version"
  fi
  # Refused for its version, not for a broken package.
  grep -q 'version: 1\.' "$WORK/build.log" || { cat "$WORK/build.log" >&2; die "refused, but not for the version"; }
  ;;

no-glew)
  prefix=$1
  fresh_work
  # The host's own module path is where a find module comes from; this one finds nothing.
  mkdir -p "$WORK/modules"
  echo 'set(GLEW_FOUND FALSE)' >"$WORK/modules/FindGLEW.cmake"
  if "$cmake" -S "$WORK/src/find-package" -B "$WORK/build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_MODULE_PATH="$WORK/modules" >"$WORK/build.log" 2>&1; then
    die "find_package(gpgpu) succeeded without GLEW"
  fi
  # One error, the host's find_package, giving the reason; nothing broken inside the package.
  if ! grep -q 'because dependency GLEW could not be found' "$WORK/build.log" ||
    [ "$(grep -c '^CMake Error' "$WORK/build.log")" -ne 1 ]; then
    cat "$WORK/build.log" >&2
    die "a missing GLEW was not reported as the one reason"
  fi
  ;;

pkg-config)
  prefix=$1 libdir=$2 version=$3
  fresh_work
  export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
  found=$(pkg-config --modversion gpgpu) || die "pkg-config does not find gpgpu in $PKG_CONFIG_PATH"
  [ "$found" = "$version" ] || die "pkg-config reports version '$found', not '$version'"
  read -r -a flags <<<"$(pkg-config --cflags --libs gpgpu)"
  mkdir -p "$WORK/build"
  "${CXX:-c++}" -std=c++11 -Wall -Wextra -pedantic -Werror -DGPGPU_HOST_CPLUSPLUS=201103L \
    "$WORK/src/host.cpp" "${flags[@]}" -o "$WORK/build/pkg_config_host" ||
    die "building with the flags '${flags[*]}' failed"
  # Outside the loader's search path, as any private prefix is; the host finds it as a user would.
  LD_LIBRARY_PATH=$(pkg-config --variable=libdir gpgpu) run_host "$WORK/build/pkg_config_host"
  ;;

subproject)
  source_dir=$1 added_with=$2
  fresh_work
  configure "$WORK/src/subproject" "$WORK/build" -DGPGPU_SOURCE_DIR="$source_dir" \
    -DGPGPU_ADDED_WITH="$added_with"
  build "$WORK/build"
  run_host "$WORK/build/parent_host"
  ;;

system-paths)
  # Configured for PREFIX and staged under DESTDIR, never installed there: the folders come from
  # the configure, and each must be one that its tool searches with no setting of the user's.
  source_dir=$1 prefix=$2
  rm -rf "$WORK"
  mkdir -p "$WORK"
  configure "$source_dir" "$WORK/build" -DCMAKE_INSTALL_PREFIX="$prefix" -DGPGPU_BUILD_TESTS=OFF \
    -DGPGPU_BUILD_EXAMPLES=OFF -DGPGPU_BUILD_BENCH=OFF
  cached() { sed -n "s/^$1:[A-Z]*=//p" "$WORK/build/CMakeCache.txt"; }
  libdir=$prefix/$(cached CMAKE_INSTALL_LIBDIR) pythondir=$prefix/$(cached GPGPU_INSTALL_PYTHONDIR)
  echo "$prefix: library in $libdir, Python package in $pythondir"
  [ -x /usr/bin/python3 ] || die "no /usr/bin/python3, the system's interpreter, to ask"
  /usr/bin/python3 -c 'import site, sys; sys.exit(sys.argv[1] not in site.getsitepackages())' \
    "$pythondir" || die "/usr/bin/python3 does not search $pythondir:" \
    "$(/usr/bin/python3 -c 'import site; print(site.getsitepackages())')"
  # The loader's folders: those of ld.so.conf (after ldconfig) and its own built-in ones.
  loader=$( (grep -hv '^[[:space:]]*\(#\|include\|$\)' /etc/ld.so.conf /etc/ld.so.conf.d/*.conf 2>/dev/null || true
    "$(readlink -f /lib64/ld-linux-x86-64.so.2)" --help 2>/dev/null |
      sed -n 's/^ *\(\/[^ ]*\) (system search path)$/\1/p') | sed 's/[[:space:]]*$//')
  grep -qxF "$libdir" <<<"$loader" || die "the loader does not search $libdir:" $loader
  pc_path=$(pkg-config --variable pc_path pkg-config)
  [[ ":$pc_path:" == *":$libdir/pkgconfig:"* ]] || die "pkg-config does not search $libdir/pkgconfig: $pc_path"
  # CMake: a host's find_package with no CMAKE_PREFIX_PATH, looking in the stage as if it were /.
  build "$WORK/build"
  DESTDIR=$WORK/stage "$cmake" --install "$WORK/build" >/dev/null
  mkdir -p "$WORK/src"
  cp -R "$consumers"/. "$WORK/src"
  configure "$WORK/src/find-package" "$WORK/host" -DCMAKE_FIND_ROOT_PATH="$WORK/stage"
  expect_package_from "$WORK/host" "$WORK/stage$libdir/cmake/gpgpu"
  ;;

examples)
  # The folder as it is in the source tree: the examples are what a new user copies first.
  source_dir=$1 prefix=$2 libdir=$3
  rm -rf "$WORK"
  mkdir -p "$WORK"
  configure "$source_dir/examples" "$WORK/build" -DCMAKE_PREFIX_PATH="$prefix" -DGPGPU_WERROR=ON
  expect_package_from "$WORK/build" "$prefix/$libdir/cmake/gpgpu"
  build "$WORK/build"
  for example in roundtrip saxpy heat gpgpu-info; do
    [ -x "$WORK/build/$example" ] || die "building the examples made no $example"
  done
  # Each linked the installed library, not some other one on the loader's path.
  linked=$(ldd "$WORK/build/roundtrip" | awk '$1 == "libgpgpu.so.1" { print $3 }')
  [ "$linked" -ef "$prefix/$libdir/libgpgpu.so.1" ] ||
    die "roundtrip loads libgpgpu.so.1 from '$linked', not from $prefix/$libdir"
  run_host "$WORK/build/roundtrip" 37 19
  ;;

python-host)
  prefix=$1 libdir=$2 pythondir=$3
  fresh_work
  python=$(bash "$consumers/../../scripts/find-python.sh" numpy) || die "no Python with numpy"
  # Nothing names the library: the installed package must find it from its own record. Then the
  # same from a copy of the whole prefix, which a path written in absolute form would miss.
  for root in "$prefix" "$WORK/moved"; do
    [ "$root" = "$prefix" ] || cp -R "$prefix" "$root"
    (cd "$WORK" && unset GPGPU_LIBRARY LD_LIBRARY_PATH &&
      PYTHONPATH=$root/$pythondir PYTHONDONTWRITEBYTECODE=1 run_host "$python" \
        "$WORK/src/python_host.py" "$root/$pythondir" "$root/$libdir/libgpgpu.so.1")
  done
  ;;

*)
  die "unknown command '$command'"
  ;;
esac
