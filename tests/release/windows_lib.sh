# Shared by the Windows package tests (windows_test.sh, msi_test.sh), sourced
# after they set `repo`, `win` (scripts/windows) and `test_name`.

failures=0
fail() {
  echo "  FAILED: $*" >&2
  failures=$((failures + 1))
}

# The one file of the folder $1 named like the pattern $2 (scripts/release.sh
# makes one of each).
one_package() {
  local found
  mapfile -t found < <(find "$1" -maxdepth 1 -name "$2")
  ((${#found[@]} == 1)) || { echo "$test_name: expected one $2 in $1 (scripts/release.sh)" >&2; exit 1; }
  echo "${found[0]}"
}

# Sets `root32` to the 32-bit Wine root (scripts/windows/root32.sh), or
# `cannot` to why this machine cannot run it.
find_root32() {
  cannot=""
  if [[ $EUID -ne 0 ]]; then
    cannot="it needs root (chroot, mounts, binfmt_misc)"
  elif ! grep -qw binfmt_misc /proc/filesystems; then
    cannot="the kernel has no binfmt_misc"
  elif ! root32="$("$win/root32.sh" build)"; then
    cannot="the root could not be built (see above)"
  fi
}

# Runs this test script again as "$0 --in-root ARGS..." inside the root, with
# the checkout, the build folder, the test-run folder and the cache (the
# locales) at the same paths inside it.
run_in_root32() {
  local cache
  cache="$(bash -c 'source "$1/lib.sh" && cache_dir' sh "$win")"
  CVB_ROOT32_BINDS="$repo:$build_root:$run_dir:$cache" "$win/root32.sh" with "$root32" "$0" --in-root "$@"
}

# Inside the root: starts the private prefix CVB_WINEPREFIX (stopped again on
# exit) and sets `drive` to its C: drive; programs run from the folder $1.
start_prefix() {
  wine_dir="$1"
  started=0
  trap 'rc=$?; if ((started)); then "$win/wine_prefix.sh" stop >/dev/null 2>&1 || true; fi; exit "$rc"' EXIT
  eval "$("$win/wine_prefix.sh" start)"
  started=1
  drive="$WINEPREFIX/drive_c"
}
wine_run() { (cd "$wine_dir" && "$CVB_WINE" "$@" </dev/null); }
sc_state() { wine_run sc query CorvaneSistemasBackup_upt 2>/dev/null | sed -n 's/.*STATE *: *[0-9]* *//p' | tr -d '\r '; }
# Waits at most $2 seconds for the service to be in the state $1.
wait_state() {
  local want="$1" until=$((SECONDS + $2))
  while ((SECONDS < until)); do
    [[ "$(sc_state)" == "$want" ]] && return 0
    sleep 0.3
  done
  return 1
}
# The site: the client's configuration file under the 32-bit Program Files
# folder (the service's own) and the watched folders.
make_site() {
  mkdir -p "$drive/Program Files (x86)/Corvane/ServidorApl" "$drive/repo/S36" "$drive/repo/SCRIPTS/S36"
  printf 'ENT_CODIGO=7\r\nIP_HTTP=SRVTESTE\r\n36=127.0.0.1/3050:C:\\Dados\\BACKUP.FDB\r\nREPOSITORIO=C:\\repo\r\n' \
    >"$drive/Program Files (x86)/Corvane/ServidorApl/CVNCliente.ini"
}
