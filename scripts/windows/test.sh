#!/usr/bin/env bash
# The Windows part of the test command, on what ships: the i686 build
# (CvBackup_upt.exe of the zip, warning-free, imports checked to be system
# DLLs only, and the same sources' test programs) under a 32-bit Wine, in the
# root of scripts/windows/root32.sh (Debian 12 with wine32, the 32-bit
# processes under qemu-i386 where the kernel refuses 32-bit programs).
#
#   test.sh [--build-only] [build-root]          (default <checkout>/build)
#
# Builds <build-root>/win-i686 with the test programs (unit_tests, win_tests,
# wine_e2e_tests, status_pipe_win; the i686 MariaDB client beside them) and
# checks the executable's imports; --build-only stops there (the test command
# builds beside the Linux test runs, and tests later).  Without it: builds the
# root if this machine has none yet (the test command has built it at its
# start), then in it makes a private WoW64 prefix ($CVB_TEST_RUN_DIR/wine32),
# and runs in the pt_BR locale: the portable unit suite, the Windows-layer
# tests, the status pipe's benchmark (its round trip beside a bare pipe echo,
# printed, nothing asserted) and the end-to-end tests (label wine_e2e: the
# real service installed beside stand-in sibling services in the same prefix;
# they reach the MariaDB test server through CVB_MYSQL_HOST, _PORT, _USER and
# _PASSWORD, which scripts/test.sh exports after starting the server; by hand:
# eval "$(scripts/mariadb_server.sh start)").  The prefix's services run with
# libfaketime (the nightly restart at midnight).  The prefix is stopped again,
# also on failure.
#
# One test runs on the x86_64 twin (<build-root>/win-x86_64) under the host's
# wine64: the nightly restart at midnight, whose services' clock libfaketime
# sets, which it cannot do for a 32-bit service under QEMU.
#
# Needs root (mounts, binfmt_misc, chroot).  Exit status 2 when this machine
# cannot run the root (not root, no binfmt_misc, the root could not be built):
# the caller says so, and in CI fails.
set -euo pipefail
CVB_SCRIPT=windows-test
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
here="$(cd "$(dirname "$0")" && pwd)"

# The tests' own processes run in the pt_BR locale (code page 1252,
# dd/MM/yyyy); each phase's time is printed.
phase() {
  local t=$SECONDS rc=0
  LANG=pt_BR.UTF-8 LC_ALL="" "$@" || rc=$?
  say "$* : $((SECONDS - t)) s"
  return "$rc"
}
# Each test has a time limit by its kind (cmake/test_timeouts.cmake); this
# one holds for a test registered without one.  A Wine process can also
# fail to start at all (status 1 at once, no output: seen for one test of
# the Windows layer on an idle machine), so a failed test runs once more;
# one that fails twice fails the run.
run_ctest() {
  phase ctest --output-on-failure --no-tests=error --timeout "${CVB_TEST_TIMEOUT:-600}" \
    --repeat until-pass:2 "$@"
}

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
  say "prefix started in $((SECONDS - start)) s"
  cd "$build_root/win-i686"
  # The end-to-end tests' program lists its tests once before ctest asks for
  # the list (the other programs run as shards, with no discovery): on a busy
  # machine a process of a prefix just booted can fail to start (status 1, no
  # output), which would end the whole ctest run at its discovery.  Up to
  # three tries; a program that never starts fails the run below.
  for try in 1 2 3; do
    if timeout 120 "$here/root32/wine" ./wine_e2e_tests.exe --gtest_list_tests >/dev/null \
      2>wine_e2e_tests.list.err; then
      break
    fi
    say "wine_e2e_tests.exe did not list its tests within 120 s (try $try): $(head -c 300 wine_e2e_tests.list.err)"
    sleep 2
  done
  rc=0
  run_ctest -j2 -L unit || rc=1
  run_ctest -L '^win$' || rc=1
  say "the status pipe's round trip beside a bare pipe echo:"
  phase timeout 300 "$here/root32/wine" ./status_pipe_win.exe || {
    say "the status pipe's benchmark failed or did not end within 300 s"
    rc=1
  }
  run_ctest -L wine_e2e || rc=1
  say "runs in the root in $((SECONDS - start)) s"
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
# The x86_64 twin, for the one test the 32-bit run cannot serve (below).
"$here/build.sh" -B "$build_root" -a x86_64 -t CvBackup_upt -t wine_e2e_tests >/dev/null
say "built and checked in $((SECONDS - start)) s"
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
  "$here/root32.sh" with "$root" "$here/test.sh" --in-root "$build_root"

# The nightly restart under Wine's service manager, on the x86_64 twin under
# the host's wine64: the services' clock is set with libfaketime, which cannot
# reach a 32-bit service under QEMU (see the test's skip on i686).
twin_start=$SECONDS
export CVB_WINEPREFIX="$CVB_TEST_RUN_DIR/wine64"
trap '"$here/wine_prefix.sh" stop >/dev/null 2>&1 || true' EXIT
eval "$("$here/wine_prefix.sh" start)"
(cd "$build_root/win-x86_64" && run_ctest -L wine_e2e -R 'NightlyRestartOfTheApplicationServerAtMidnight')
say "the nightly restart on the x86_64 twin in $((SECONDS - twin_start)) s"
say "passed in $((SECONDS - start)) s"
