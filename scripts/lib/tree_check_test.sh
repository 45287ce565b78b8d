# Shared by the tests of the source-tree checks (check_layers_test.sh,
# check_platform_ifs_test.sh, ...): runs a check on a copy of src/ with one
# file added.  Source it, call expect_check for each case, exit with
# tree_check_status.  A check that looks at more than src/ sets
# tree_check_dirs (the folders copied, e.g. "src tests") and names its
# EXTRA_FILE from the checkout's root instead.

tree_check_scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tree_check_root="$(cd "$tree_check_scripts/.." && pwd)"
tree_check_work="$(mktemp -d)"
trap 'rm -rf "$tree_check_work"' EXIT
tree_check_failures=0
tree_check_dirs="${tree_check_dirs:-src}"

# expect_check NAME WANTED_STATUS CHECK EXTRA_FILE CONTENT REPORT
# Copies this checkout's src/ (the folders of tree_check_dirs), writes CONTENT
# to EXTRA_FILE (relative to src/, or to the root when tree_check_dirs is
# set; none when empty), runs CHECK on the copy and wants exit WANTED_STATUS
# and, when that is not 0, REPORT in what the check printed.  CHECK is a
# script in scripts/.
expect_check() {
  local name="$1" wanted="$2" check="$tree_check_scripts/$3" extra="$4" content="$5" report="$6"
  local dir base="$tree_check_work/src"
  [[ "$tree_check_dirs" == src ]] || base="$tree_check_work"
  for dir in $tree_check_dirs; do
    rm -rf "${tree_check_work:?}/$dir" && cp -r "$tree_check_root/$dir" "$tree_check_work/$dir"
  done
  if [[ -n "$extra" ]]; then
    mkdir -p "$(dirname "$base/$extra")"
    printf '%s' "$content" >"$base/$extra"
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
