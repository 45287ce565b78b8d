# Shared by the tests of the source-tree checks (check_layers_test.sh,
# check_platform_ifs_test.sh): runs a check on a copy of src/ with one file
# added.  Source it, call expect_check for each case, exit with tree_check_status.

tree_check_work="$(mktemp -d)"
trap 'rm -rf "$tree_check_work"' EXIT
tree_check_failures=0

# expect_check NAME WANTED_STATUS CHECK ROOT EXTRA_FILE CONTENT REPORT
# Copies ROOT/src, writes CONTENT to EXTRA_FILE (relative to src/; none when
# empty), runs CHECK on the copy and wants exit WANTED_STATUS and, when that
# is not 0, REPORT in what the check printed.
expect_check() {
  local name="$1" wanted="$2" check="$3" root="$4" extra="$5" content="$6" report="$7"
  rm -rf "$tree_check_work/src" && cp -r "$root/src" "$tree_check_work/src"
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
