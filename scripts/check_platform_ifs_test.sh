#!/usr/bin/env bash
# Test of the platform-switch check: it passes on this checkout's tree, fails
# on the same tree with one platform switch in a core file, and lets the same
# switch stand in a platform file.
set -uo pipefail
source "$(dirname "$0")/lib/tree_check_test.sh"

expect() {  # expect NAME WANTED_STATUS EXTRA_FILE CONDITION
  expect_check "$1" "$2" check_platform_ifs.sh "$3" \
    "$(printf '#pragma once\n%s\nint x;\n#endif\n' "$4")" "src/$3:2:"
}

expect "the tree as it is" 0 "" ""
expect "_WIN32 in a core header" 1 control/switch.h "#ifdef _WIN32"
expect "__GLIBC__ in a core source" 1 log/switch.cpp "#if defined(__GLIBC__)"
expect "__linux__ after another condition" 1 base/switch.h "#  if X && defined(__linux__)"
expect "__APPLE__ negated" 1 config/switch.h "#ifndef __APPLE__"
expect "__unix__ in a platform file" 0 base/switch_posix.cpp "#ifdef __unix__"
expect "_WIN32 in a platform file" 0 control/switch_win.cpp "#ifdef _WIN32"
tree_check_status
