#!/usr/bin/env bash
# Builds GoogleTest (gtest, gmock, static) for a Windows target from Debian's
# sources in /usr/src/googletest, once per machine, and prints the install
# prefix to hand to CMake as CVB_WIN_PREFIX.
#
#   googletest.sh i686|x86_64
#
# The prefix lives in the cache folder (see lib.sh), keyed by the googletest
# package version and the toolchain; a second call only prints it.
set -euo pipefail
CVB_SCRIPT=googletest
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

arch="${1:-}"
[[ -n "$arch" ]] || die "usage: $0 i686|x86_64"
triple="$(triple_of "$arch")"
need cmake "$triple-g++-posix"
src=/usr/src/googletest
[[ -f "$src/CMakeLists.txt" ]] || die "$src not found; run scripts/setup.sh (package googletest)"
version="$(dpkg-query -W -f='${Version}' googletest 2>/dev/null)" ||
  die "package googletest not installed; run scripts/setup.sh"

prefix="$(cache_dir)/googletest-${version}-${arch}-$(toolchain_key "$arch")"

build() {
  [[ -f "$prefix/.complete" ]] && return 0
  local work
  # A failed attempt leaves its folder (and log) until the next attempt.
  rm -rf "$prefix".tmp.*
  work="$(mktemp -d "$prefix.tmp.XXXXXX")"
  say "building GoogleTest $version for $triple into $prefix"
  if ! {
    cmake -S "$src" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$(toolchain_of "$arch")" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
      -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF \
      -DCMAKE_CXX_FLAGS="-Wno-error" >"$work/log" 2>&1 &&
      cmake --build "$work/build" -j "${CVB_JOBS:-2}" >>"$work/log" 2>&1 &&
      rm -rf "$prefix" &&
      cmake --install "$work/build" >>"$work/log" 2>&1
  }; then
    tail -n 30 "$work/log" >&2
    die "building GoogleTest for $triple failed (log above; work folder $work)"
  fi
  touch "$prefix/.complete"
  rm -rf "$work"
}
with_lock "$prefix.lock" build
echo "$prefix"
