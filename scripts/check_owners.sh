#!/usr/bin/env bash
# Every operating-system handle and allocation that the program and its
# tests hold sits in an owner (src/base/owner.h, owner_posix.h, owner_win.h,
# owner_socket_win.h), which releases it on every path out of its scope,
# exceptions included.  A bare release call anywhere else in src/ or tests/
# fails the check: a conversion or anything else that throws between the
# acquisition and that call leaks the handle.  Where the release's result
# matters (a file written), the owner's close() gives it.
#
# Not looked at:
#  - the owner headers themselves, whose traits do the releasing;
#  - comments after "//" (a line's code before it is checked);
#  - member calls and calls through a pointer (file.close(), api->close(m)):
#    the database client libraries' calls through the loaded library's
#    function table (mysql_close, isc_detach_database) end a session of that
#    library's API, they release no operating-system handle of ours;
#  - the stand-in programs, which play other programs and libraries and are
#    built alone, without the project's headers: the C programs
#    (tests/programs/*.c, tests/win/*.c), the fbclient stand-in
#    (tests/win/fbclient_stand_in/) and the stand-in service
#    (tests/wine_e2e/standin_windows_service.cpp).
#
# Usage: check_owners.sh [ROOT] (ROOT holds src/ and tests/; default: this
# checkout).  Prints each call found as file:line; exits 1 if any is.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

names='close|closedir|fclose|pclose|CloseHandle|LocalFree|GlobalFree|CoTaskMemFree|RegCloseKey'
names+='|CloseServiceHandle|FreeLibrary|dlclose|DeregisterEventSource|closesocket|FindClose'
names+='|free|realloc|munmap'
call="(^|[^A-Za-z0-9_.>:])(::|std::)?($names)[[:space:]]*\\("
exempt='^src/base/owner[^/]*\.h$|^tests/programs/.*\.c$|^tests/win/[^/]*\.c$'
exempt+='|^tests/win/fbclient_stand_in/|^tests/wine_e2e/standin_windows_service\.cpp$'

fail=0
while IFS= read -r file; do
  [[ "$file" =~ $exempt ]] && continue
  while IFS= read -r hit; do
    echo "check_owners: bare release call (hold it in an owner, base/owner.h): $file:$hit" >&2
    fail=1
  done < <(sed -E 's#//.*$##' "$file" | grep -nE "$call" || true)
done < <(find src tests -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) | sort)

((fail == 0)) && echo "check_owners: every handle and allocation in src/ and tests/ has an owner"
exit "$fail"
