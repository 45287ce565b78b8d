#!/usr/bin/env bash
# The checks that keep the portable core portable and testable:
#  1. every core source compiles for 32-bit Windows (mingw-w64, i686), so no
#     POSIX call creeps into it;
#  2. no logic code reads the system clock, sleeps or waits on a bare
#     condition variable outside the clock files (scripts/check_real_time.sh);
#  3. every include points down the layer order (scripts/check_layers.sh);
#  4. no core file switches on the platform (scripts/check_platform_ifs.sh);
#  5. no narrow C runtime call takes a path in a Windows or core file
#     (scripts/check_narrow_paths.sh);
#  6. no bare release call of a handle or allocation outside the owners
#     (scripts/check_owners.sh).
# The fleet console (src/console) is a Linux program of its own beside the
# service, not part of the portable core: checks 1, 2 and 5 leave it out.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

fail=0
cxx=i686-w64-mingw32-g++-posix
# The client libraries' headers (mysql.h, ibase.h) and the JSON library through a folder of links
# to just them, as the Windows build reaches them: never -I/usr/include.
headers="$(mktemp -d)"
trap 'rm -rf "$headers"' EXIT
ln -s /usr/include/mariadb "$headers/mariadb"
ln -s /usr/include/ibase.h "$headers/ibase.h"
ln -s /usr/include/nlohmann "$headers/nlohmann"
# The build's generated header, as cmake/version.cmake writes it.
sed -e 's/@CVB_VERSION@/0.0.0/' -e 's/@PROJECT_VERSION_[A-Z]*@/0/' -e 's/@CVB_PLATFORM@/check/' \
  cmake/build_info.h.in >"$headers/build_info.h"
mapfile -t core < <(find src -name '*.cpp' ! -name '*_posix.cpp' ! -name '*_win.cpp' \
  ! -name 'CvBackup_upt.cpp' ! -path 'src/console/*' | sort)
# One compiler per processor; each file that fails is named.
# shellcheck disable=SC2016 # expanded by the inner shell
printf '%s\0' "${core[@]}" | xargs -0 -n1 -P"$(nproc 2>/dev/null || echo 2)" bash -c '
  "$0" -std=c++20 -Wall -Wextra -Werror -fsyntax-only -Isrc -isystem "$1" -isystem "$1/mariadb" "$2" ||
    { echo "check_core: $2 does not compile for Windows" >&2; exit 1; }' "$cxx" "$headers" || fail=1

scripts/check_real_time.sh || fail=1
scripts/check_layers.sh || fail=1
scripts/check_platform_ifs.sh || fail=1
scripts/check_narrow_paths.sh || fail=1
scripts/check_owners.sh || fail=1

((fail == 0)) && echo "check_core: ${#core[@]} core files compile for Windows"
exit "$fail"
