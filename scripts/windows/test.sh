#!/usr/bin/env bash
# The Windows part of the test command: builds CvBackup_upt.exe for i686
# (what ships: warning-free, imports checked to be system DLLs only) and the
# same sources for x86_64 with the portable unit suite and the Windows-layer
# tests, makes a private Wine prefix, runs those tests with ctest under
# wine64 in the pt_BR locale, and stops the prefix again (also on failure).
#
#   test.sh [--build-only] [build-root]          (default <checkout>/build)
#
# --build-only builds and checks the imports, and stops there (the test
# command builds beside the Linux test runs, and tests later).
#
# After the Windows-layer tests, the status pipe's benchmark (status_pipe_win,
# a few seconds): its round trip beside a bare pipe echo, printed, nothing
# asserted.
#
# Then the end-to-end tests (label wine_e2e): the real service installed beside
# stand-in sibling services in the same prefix, whose services run with
# libfaketime where it is installed (the nightly restart at midnight).
#
# Build folders: <build-root>/win-i686 and <build-root>/win-x86_64.  The
# x86_64 build takes the Windows MySQL client (libmariadb.dll) from the cache
# folder, building it there first on a fresh machine (libmariadb.sh, a few
# minutes once); its tests reach the MariaDB test server through
# CVB_MYSQL_HOST, _PORT, _USER and _PASSWORD, which scripts/test.sh exports
# after starting the server (by hand: eval "$(scripts/mariadb_server.sh start)").
set -euo pipefail
CVB_SCRIPT=windows-test
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
here="$(cd "$(dirname "$0")" && pwd)"
build_only=0
if [[ "${1:-}" == --build-only ]]; then
  build_only=1
  shift
fi
build_root="${1:-$win_root/build}"
mkdir -p "$build_root"
build_root="$(cd "$build_root" && pwd)"
export CVB_TEST_RUN_DIR="${CVB_TEST_RUN_DIR:-$build_root/test-run}"
export CVB_WINE_SERVICE_FAKETIME=1

started_wine=0
cleanup() {
  local rc=$?
  if ((started_wine)); then "$here/wine_prefix.sh" stop || true; fi
  exit "$rc"
}
trap cleanup EXIT

start=$SECONDS
"$here/build.sh" -B "$build_root" -a i686 -t CvBackup_upt >/dev/null
"$here/check_imports.sh" "$build_root/win-i686/CvBackup_upt.exe"
"$here/build.sh" -B "$build_root" -a x86_64 -t CvBackup_upt -t unit_tests -t win_tests \
  -t wine_e2e_tests -t status_pipe_win >/dev/null
say "built and checked in $((SECONDS - start)) s"
if ((build_only)); then exit 0; fi

eval "$("$here/wine_prefix.sh" start)"
started_wine=1
cd "$build_root/win-x86_64"
# Each test program lists its tests once before ctest asks for the lists: on
# a busy machine a process of a prefix just booted can fail to start (status
# 1, no output), which would end the whole ctest run at its discovery.  Up to
# three tries each; a program that never starts fails the run below.
for program in unit_tests win_tests wine_e2e_tests; do
  for try in 1 2 3; do
    if timeout 120 /usr/lib/wine/wine64 "./$program.exe" --gtest_list_tests >/dev/null \
      2>"$program.list.err"; then
      break
    fi
    say "$program.exe did not list its tests within 120 s (try $try): $(head -c 300 "$program.list.err")"
    sleep 2
  done
done
# The tests' own processes run in the pt_BR locale (code page 1252, dd/MM/yyyy).
# Each test has a time limit by its kind (cmake/test_timeouts.cmake); this one
# holds for a test registered without one.
timeout="${CVB_TEST_TIMEOUT:-600}"
# A Wine process can also fail to start at all (status 1 at once, no output:
# seen for one test of the Windows layer on an idle machine), so a failed test
# runs once more; one that fails twice fails the run.
retry=(--repeat until-pass:2)
LANG=pt_BR.UTF-8 LC_ALL="" ctest --output-on-failure --no-tests=error --timeout "$timeout" "${retry[@]}" -j2 -L unit
LANG=pt_BR.UTF-8 LC_ALL="" ctest --output-on-failure --no-tests=error --timeout "$timeout" "${retry[@]}" -L '^win$'
say "the status pipe's round trip beside a bare pipe echo:"
LANG=pt_BR.UTF-8 LC_ALL="" timeout 300 /usr/lib/wine/wine64 ./status_pipe_win.exe ||
  die "the status pipe's benchmark failed or did not end within 300 s"
e2e_start=$SECONDS
LANG=pt_BR.UTF-8 LC_ALL="" ctest --output-on-failure --no-tests=error --timeout "$timeout" "${retry[@]}" -L wine_e2e
say "end-to-end tests under Wine in $((SECONDS - e2e_start)) s"
say "passed in $((SECONDS - start)) s"
