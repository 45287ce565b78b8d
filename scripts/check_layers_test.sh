#!/usr/bin/env bash
# Test of the layering check: it passes on this checkout's tree and fails on
# the same tree with one include that points up or sideways.
set -uo pipefail
source "$(dirname "$0")/lib/tree_check_test.sh"

expect() {  # expect NAME WANTED_STATUS EXTRA_FILE INCLUDE
  expect_check "$1" "$2" check_layers.sh "$3" \
    "$(printf '#pragma once\n#include "%s"\n' "$4")" "src/$3:2 includes $4"
}

expect "the tree as it is" 0 "" ""
expect "base includes service" 1 base/upward.h service/UMain.h
expect "log includes config" 1 log/upward.h config/settings.h
expect "nightly includes control (siblings)" 1 nightly/sideways.h control/process_control.h
expect "service includes host" 1 service/upward.h host/host.h
expect "host includes service (down)" 0 host/down.h service/UMain.h
expect "clients includes log (down)" 0 clients/down.h log/activity_log.h
tree_check_status
