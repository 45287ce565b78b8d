# Shared by the tests of the source-tree checks (check_layers_test.sh,
# check_platform_ifs_test.sh): runs a check on a copy of src/ with one file
# added.  Source it, call expect_check for each case, exit with tree_check_status.

tree_check_scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tree_check_root="$(cd "$tree_check_scripts/.." && pwd)"
tree_check_work="$(mktemp -d)"
trap 'rm -rf "$tree_check_work"' EXIT
tree_check_failures=0

# expect_check NAME WANTED_STATUS CHECK EXTRA_FILE CONTENT REPORT
# Copies this checkout's src/, writes CONTENT to EXTRA_FILE (relative to src/; none when
# empty), runs CHECK on the copy and wants exit WANTED_STATUS and, when that
# is not 0, REPORT in what the check printed.  CHECK is a script in scripts/.
expect_check() {
  local name="$1" wanted="$2" check="$tree_check_scripts/$3" extra="$4" content="$5" report="$6"
  rm -rf "$tree_check_work/src" && cp -r "$tree_check_root/src" "$tree_check_work/src"
  if [[ -n "$extra" ]]; then
    mkdir -p "$(dirname "$tree_check_work/src/$extra")"
    printf '%s' "$content" >"$tree_check_work/src/$extra"
  fi
  local out status
  out="$("$check" "$tree_check_work" 2>&1)"
  status=$?
  if ((status != wanted)); then
    echo "FAIL $name: exit $status, wanted $wanted" >&2
    echo "$out" >&2
    tree_check_failures=$((tree_check_failures + 1))
  elif ((wanted != 0)) && ! grep -qF "$report" <<<"$out"; then
    echo "FAIL $name: the report does not name the line" >&2
    echo "$out" >&2
    tree_check_failures=$((tree_check_failures + 1))
  else
    echo "ok $name"
  fi
}

tree_check_status() { ((tree_check_failures == 0)); }
