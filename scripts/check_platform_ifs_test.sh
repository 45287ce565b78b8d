#!/usr/bin/env bash
# Test of the platform-switch check: it passes on this checkout's tree, fails
# on the same tree with one platform switch in a core file, and lets the same
# switch stand in a platform file.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
check="$here/check_platform_ifs.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failures=0
expect() {  # expect NAME WANTED_STATUS EXTRA_FILE CONDITION
  local name="$1" wanted="$2" extra="$3" condition="$4"
  rm -rf "$work/src" && cp -r "$root/src" "$work/src"
  if [[ -n "$extra" ]]; then
    printf '#pragma once\n%s\nint x;\n#endif\n' "$condition" >"$work/src/$extra"
  fi
  local out status
  out="$("$check" "$work" 2>&1)"
  status=$?
  if ((status != wanted)); then
    echo "FAIL $name: exit $status, wanted $wanted" >&2
    echo "$out" >&2
    failures=$((failures + 1))
  elif ((wanted != 0)) && ! grep -qF "src/$extra:2:" <<<"$out"; then
    echo "FAIL $name: the report does not name the line" >&2
    echo "$out" >&2
    failures=$((failures + 1))
  else
    echo "ok $name"
  fi
}

expect "the tree as it is" 0 "" ""
expect "_WIN32 in a core header" 1 control/switch.h "#ifdef _WIN32"
expect "__GLIBC__ in a core source" 1 log/switch.cpp "#if defined(__GLIBC__)"
expect "__linux__ after another condition" 1 base/switch.h "#  if X && defined(__linux__)"
expect "__APPLE__ negated" 1 config/switch.h "#ifndef __APPLE__"
expect "__unix__ in a platform file" 0 base/switch_posix.cpp "#ifdef __unix__"
expect "_WIN32 in a platform file" 0 control/switch_win.cpp "#ifdef _WIN32"
exit $((failures > 0))
