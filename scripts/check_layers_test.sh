#!/usr/bin/env bash
# Test of the layering check: it passes on this checkout's tree and fails on
# the same tree with one include that points up or sideways.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
check="$here/check_layers.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failures=0
expect() {  # expect NAME WANTED_STATUS EXTRA_FILE INCLUDE
  local name="$1" wanted="$2" extra="$3" include="$4"
  rm -rf "$work/src" && cp -r "$root/src" "$work/src"
  if [[ -n "$extra" ]]; then
    mkdir -p "$(dirname "$work/src/$extra")"
    printf '#pragma once\n#include "%s"\n' "$include" >"$work/src/$extra"
  fi
  local out status
  out="$("$check" "$work" 2>&1)"
  status=$?
  if ((status != wanted)); then
    echo "FAIL $name: exit $status, wanted $wanted" >&2
    echo "$out" >&2
    failures=$((failures + 1))
  elif ((wanted != 0)) && ! grep -qF "src/$extra:2 includes $include" <<<"$out"; then
    echo "FAIL $name: the report does not name the include" >&2
    echo "$out" >&2
    failures=$((failures + 1))
  else
    echo "ok $name"
  fi
}

expect "the tree as it is" 0 "" ""
expect "base includes service" 1 base/upward.h service/UMain.h
expect "log includes config" 1 log/upward.h config/settings.h
expect "nightly includes control (siblings)" 1 nightly/sideways.h control/process_control.h
expect "service includes host" 1 service/upward.h host/host.h
expect "host includes service (down)" 0 host/down.h service/UMain.h
expect "supervision includes log (down)" 0 supervision/down.h log/activity_log.h
exit $((failures > 0))
