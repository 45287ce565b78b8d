#!/usr/bin/env bash
# Builds a CMake project for Windows with mingw-w64: i686 (what ships, and
# what the tests run under the 32-bit Wine of scripts/windows/root32.sh) and
# x86_64 (the same sources, run under wine64).
#
#   build.sh [-S source-dir] [-B build-root] [-a i686|x86_64]... [-t target]... [-- cmake-args]
#
# Defaults: the checkout, <checkout>/build, both architectures, all targets.
# Build folders are <build-root>/win-i686 and <build-root>/win-x86_64.
# Each configure gets the toolchain file, CVB_WIN_PREFIX (GoogleTest built for
# that target, see googletest.sh; not for an i686 build of just CvBackup_upt,
# which then has no test program) and, with the test programs,
# CVB_LIBMARIADB_DIR (the folder of a libmariadb.dll the tests can load, see
# libmariadb.sh; skipped with CVB_WIN_NO_MARIADB=1).  Prints nothing on stdout but the build folders.
set -euo pipefail
CVB_SCRIPT=windows-build
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

src="$win_root"
build_root="$win_root/build"
arches=()
targets=()
while (($#)); do
  case "$1" in
    -S) src="$2"; shift 2 ;;
    -B) build_root="$2"; shift 2 ;;
    -a) arches+=("$2"); shift 2 ;;
    -t) targets+=(--target "$2"); shift 2 ;;
    --) shift; break ;;
    *) die "unknown argument '$1' (usage: $0 [-S dir] [-B dir] [-a arch]... [-t target]... [-- cmake-args])" ;;
  esac
done
((${#arches[@]})) || arches=(i686 x86_64)
[[ -f "$src/CMakeLists.txt" ]] || die "no CMakeLists.txt in $src"
need cmake
jobs="${CVB_JOBS:-2}"

for arch in "${arches[@]}"; do
  triple="$(triple_of "$arch")"
  need "$triple-g++-posix"
  dir="$build_root/win-$arch"
  extra=()
  # An i686 build of just the shipped executable leaves the test programs,
  # GoogleTest and the MariaDB client out.
  tests=1
  # A folder configured with them (test.sh) keeps them: the executable is
  # the same either way, and switching would configure the folder anew.
  if [[ "$arch" == i686 && "${targets[*]}" == "--target CvBackup_upt" ]]; then
    tests=0
    if ! grep -qs '^CVB_WIN_TEST_PROGRAMS:BOOL=ON' "$build_root/win-$arch/CMakeCache.txt"; then
      extra+=(-DCVB_WIN_TEST_PROGRAMS=OFF)
    fi
  else
    extra+=(-DCVB_WIN_TEST_PROGRAMS=ON "-DCVB_WIN_PREFIX=$("$(dirname "$0")/googletest.sh" "$arch")")
  fi
  # The x86_64 build (no test runs it; the tests run the i686 build under the
  # 32-bit Wine): line tables only (-g1) for its backtraces, a fifth less
  # compile time than full debug information.
  if [[ "$arch" == x86_64 ]]; then
    extra+=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
  fi
  # The i686 test programs run under the 32-bit Wine of the root that
  # root32.sh makes: ctest starts them through root32/wine, inside
  # `root32.sh with` (the toolchain file is left as it is: it is part of the
  # cache keys of GoogleTest and the MariaDB client).
  if ((tests)) && [[ "$arch" == i686 ]]; then
    extra+=("-DCMAKE_CROSSCOMPILING_EMULATOR=$win_root/scripts/windows/root32/wine")
  fi
  if ((tests)) && [[ "${CVB_WIN_NO_MARIADB:-0}" != 1 ]]; then
    extra+=("-DCVB_LIBMARIADB_DIR=$("$(dirname "$0")/libmariadb.sh" "$arch")")
  fi
  start=$SECONDS
  say "configuring $src for $triple in $dir"
  cmake -S "$src" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$(toolchain_of "$arch")" \
    -DCMAKE_BUILD_TYPE="${CVB_WIN_BUILD_TYPE:-RelWithDebInfo}" \
    "${extra[@]}" "$@" >&2 || die "configuring for $triple failed"
  cmake --build "$dir" -j "$jobs" "${targets[@]}" >&2 || die "building for $triple failed"
  # What ships, signed where it was built when a certificate is given
  # (CVB_SIGN_CERT, CVB_SIGN_KEY; lib.sh): the tests run the signed bytes.
  if [[ "$arch" == i686 && -n "${CVB_SIGN_CERT:-}" ]]; then
    for f in CvBackup_upt.exe libmariadb.dll client_ed25519.dll; do
      if [[ -f "$dir/$f" ]]; then sign_in_place "$dir/$f"; fi
    done
  fi
  say "$triple built in $((SECONDS - start)) s"
  echo "$dir"
done
