#!/usr/bin/env bash
# Proves the Windows tool chain on this machine from end to end: builds the
# small project in scripts/windows/selftest for i686 and x86_64, checks the
# i686 imports, makes a private Wine prefix, and runs the x86_64 tests with
# ctest under wine64 (GoogleTest discovery, exit codes, the pt_BR locale, the
# cross-built libmariadb.dll against a MariaDB server).
#
#   selftest.sh [build-root]          (default build/windows-selftest)
#
# MariaDB: the server named by CVB_MYSQL_HOST/CVB_MYSQL_PORT/CVB_MYSQL_USER
# when set, else one started with scripts/mariadb_server.sh and stopped at the
# end.  Everything started here is stopped here, also on failure.
set -euo pipefail
CVB_SCRIPT=selftest
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
here="$(cd "$(dirname "$0")" && pwd)"
build_root="${1:-$win_root/build/windows-selftest}"
mkdir -p "$build_root"
build_root="$(cd "$build_root" && pwd)"
export CVB_TEST_RUN_DIR="${CVB_TEST_RUN_DIR:-$build_root/run}"

started_mariadb=0
started_wine=0
cleanup() {
  local rc=$?
  if ((started_wine)); then "$here/wine_prefix.sh" stop || true; fi
  if ((started_mariadb)); then "$win_root/scripts/mariadb_server.sh" stop || true; fi
  exit "$rc"
}
trap cleanup EXIT

start=$SECONDS
"$here/build.sh" -S "$here/selftest" -B "$build_root" >/dev/null
"$here/check_imports.sh" "$build_root/win-i686/selftest.exe" "$build_root/win-i686/exit_with.exe"
say "built and checked in $((SECONDS - start)) s"

eval "$("$here/wine_prefix.sh" start)"
started_wine=1
if [[ -z "${CVB_MYSQL_HOST:-}" ]]; then
  eval "$("$win_root/scripts/mariadb_server.sh" start)"
  started_mariadb=1
fi
cd "$build_root/win-x86_64"
LANG=pt_BR.UTF-8 ctest --output-on-failure --no-tests=error --timeout "${CVB_TEST_TIMEOUT:-600}"
say "passed in $((SECONDS - start)) s"
