# The start both Debian package tests share (sourced): the one package that
# scripts/release.sh made whose file name matches $deb_pattern, the cached
# Debian 12 root, a fresh work folder, the failure count, and lintian.
#
# Set before sourcing: test_name, deb_pattern, work_name.  Sets: deb, base,
# work, failures, fail().
mapfile -t debs < <(find "$build_root/packages" -maxdepth 1 -name "$deb_pattern")
((${#debs[@]} == 1)) || {
  echo "$test_name: expected one package $deb_pattern in $build_root/packages (scripts/release.sh)" >&2
  exit 1
}
deb="${debs[0]}"
base="$("$repo/scripts/systemd/debian_root.sh")"
work="${CVB_TEST_RUN_DIR:-$repo/build/test-run}/$work_name"
rm -rf "$work"
mkdir -p "$work"

failures=0
fail() {
  echo "  FAILED: $*" >&2
  failures=$((failures + 1))
}

echo "== lintian $(basename "$deb")"
if ! lintian --fail-on error,warning "$deb" >"$work/lintian.txt" 2>&1; then
  fail "lintian reports errors or warnings"
fi
grep -v 'running with root privileges' "$work/lintian.txt" || true

# Whether the root can be booted under systemd on this machine
# (tests/systemd/container.sh); one that cannot is told so, and with CI=true
# that is a failure.
can_boot_container() {
  source "$repo/tests/systemd/container.sh"
  local why
  why="$(container_unavailable)"
  [[ -z "$why" ]] && return 0
  if [[ "${CI:-}" == true ]]; then
    fail "this machine cannot boot the container (CI=true): $why"
  else
    echo "== under systemd: NOT RUN, this machine cannot boot the container: $why"
  fi
  return 1
}
