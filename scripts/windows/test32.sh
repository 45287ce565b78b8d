#!/usr/bin/env bash
# The Windows tests on what ships: the i686 build (CvBackup_upt.exe of the
# zip, and the same sources' test programs) under a 32-bit Wine, in the root
# of scripts/windows/root32.sh (Debian 12 with wine32, the 32-bit processes
# under qemu-i386 where the kernel refuses 32-bit programs).
#
#   test32.sh [--build-only] [build-root]        (default <checkout>/build)
#
# Builds <build-root>/win-i686 with the test programs (unit_tests, win_tests,
# wine_e2e_tests, status_pipe_win; the i686 MariaDB client beside them),
# checks the executable's imports, and (without --build-only) builds the root
# if this machine has none yet, then in it: makes a private WoW64 prefix
# ($CVB_TEST_RUN_DIR/wine32), runs the portable unit suite, the Windows-layer
# tests, the status pipe's benchmark and the end-to-end tests (label
# wine_e2e: they need the MariaDB test server, CVB_MYSQL_* as for test.sh)
# in the pt_BR locale, and stops the prefix again (also on failure).
#
# Needs root (mounts, binfmt_misc, chroot).  Exit status 2 when this machine
# cannot run the root (not root, no binfmt_misc, no root built): the caller
# says so, and in CI fails.
set -euo pipefail
CVB_SCRIPT=windows-test32
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
here="$(cd "$(dirname "$0")" && pwd)"

# Inside `root32.sh with`: the runs.
if [[ "${1:-}" == --in-root ]]; then
  build_root="$2"
  started_wine=0
  cleanup() {
    local rc=$?
    if ((started_wine)); then "$here/wine_prefix.sh" stop || true; fi
    exit "$rc"
  }
  trap cleanup EXIT
  start=$SECONDS
  export CVB_WINEPREFIX="$CVB_TEST_RUN_DIR/wine32"
  eval "$("$here/wine_prefix.sh" start)"
  started_wine=1
  cd "$build_root/win-i686"
  # As in test.sh: each program lists its tests once before ctest asks (a
  # process of a prefix just booted can fail to start on a busy machine).
  for program in unit_tests win_tests wine_e2e_tests; do
    for try in 1 2 3; do
      if "$here/root32/wine" "./$program.exe" --gtest_list_tests >/dev/null 2>"$program.list.err"; then
        break
      fi
      say "$program.exe did not start (try $try): $(head -c 300 "$program.list.err")"
      sleep 2
    done
  done
  phase() {
    local t=$SECONDS rc=0
    LANG=pt_BR.UTF-8 LC_ALL="" "$@" || rc=$?
    say "$* : $((SECONDS - t)) s"
    return "$rc"
  }
  rc=0
  phase ctest --output-on-failure --no-tests=error --timeout "${CVB_TEST_TIMEOUT:-600}" -j2 -L unit || rc=1
  phase ctest --output-on-failure --no-tests=error --timeout "${CVB_TEST_TIMEOUT:-600}" -L '^win$' || rc=1
  say "the status pipe's round trip beside a bare pipe echo (32-bit):"
  phase "$here/root32/wine" ./status_pipe_win.exe || rc=1
  phase ctest --output-on-failure --no-tests=error --timeout "${CVB_TEST_TIMEOUT:-600}" -L wine_e2e || rc=1
  say "32-bit runs in $((SECONDS - start)) s"
  exit "$rc"
fi

build_only=0
if [[ "${1:-}" == --build-only ]]; then
  build_only=1
  shift
fi
build_root="${1:-$win_root/build}"
mkdir -p "$build_root"
build_root="$(cd "$build_root" && pwd)"
export CVB_TEST_RUN_DIR="${CVB_TEST_RUN_DIR:-$build_root/test-run}"
mkdir -p "$CVB_TEST_RUN_DIR"
export CVB_WINE_SERVICE_FAKETIME=1

start=$SECONDS
"$here/build.sh" -B "$build_root" -a i686 -t CvBackup_upt -t unit_tests -t win_tests \
  -t wine_e2e_tests -t status_pipe_win >/dev/null
"$here/check_imports.sh" "$build_root/win-i686/CvBackup_upt.exe"
say "i686 test programs built in $((SECONDS - start)) s"
if ((build_only)); then exit 0; fi

if [[ $EUID -ne 0 ]]; then
  say "this machine cannot run the 32-bit Windows tests: they need root (chroot, mounts, binfmt_misc)"
  exit 2
fi
if ! grep -qw binfmt_misc /proc/filesystems; then
  say "this machine cannot run the 32-bit Windows tests: the kernel has no binfmt_misc"
  exit 2
fi
root="$("$here/root32.sh" build)" || {
  say "this machine cannot run the 32-bit Windows tests: the root could not be built (see above)"
  exit 2
}
# The checkout, the build folders (the prefix is in the test-run folder) and
# the cache (the locales) at the same paths inside the root.
CVB_ROOT32_BINDS="$win_root:$build_root:$CVB_TEST_RUN_DIR:$(cache_dir)" \
  "$here/root32.sh" with "$root" "$here/test32.sh" --in-root "$build_root"
say "passed in $((SECONDS - start)) s"
