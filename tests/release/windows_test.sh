#!/usr/bin/env bash
# Tests of the Windows package that scripts/release.sh made.
#
#   windows_test.sh [build-root]       (default <checkout>/build)
#
# - the zip holds the files LEIA-ME.txt lists, its text files in CR LF
# - CvBackup_upt.exe, libmariadb.dll and client_ed25519.dll are 32-bit and
#   import system DLLs only (scripts/windows/check_imports.sh)
# - libmariadb.dll exports every function the service resolves in it (the
#   Resolve calls of src/clients/mysql_api.cpp)
# - those three files are, byte for byte, the ones the Windows tests ran
#   (<build-root>/win-i686: the end-to-end scenarios ran the zip's bytes)
# - the zip itself, under the 32-bit Wine of scripts/windows/root32.sh in a
#   private WoW64 prefix, unpacked into C:\Program Files (x86)\Corvane\CvBackup_upt
#   and installed as LEIA-ME.txt says: /install, the settings written from
#   the example into the folder /install made, /check (which reaches the
#   central database through the packaged libmariadb.dll when CVB_MYSQL_HOST
#   names the MariaDB test server; with CVB_MYSQL_SOCKET also as an account
#   that logs in with client_ed25519, which works with the packaged
#   client_ed25519.dll and fails without it), sc start until it runs and has
#   written its activity log, /status, sc stop, /uninstall
#
# The prefix is $CVB_TEST_RUN_DIR/release-wine (started and stopped here).
# The Wine part needs root (the root's mounts, binfmt_misc); a machine that
# cannot run it is told so, and with CI=true that is a failed check.
# Exit status 0 when every check passed, 1 otherwise (each failed check is
# named).
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
win="$repo/scripts/windows"
run_dir="${CVB_TEST_RUN_DIR:-$repo/build/test-run}"
test_name=windows_test
# shellcheck source=windows_lib.sh
source "$repo/tests/release/windows_lib.sh"

# Inside `root32.sh with` (see the end): the zip unpacked in $2, installed and
# run under the 32-bit Wine; the files of the checks in $3.
if [[ "${1:-}" == --in-root ]]; then
  dir32="$2"
  work="$3"
  export CVB_WINEPREFIX="$run_dir/release-wine"
  start_prefix "$run_dir"
  # The folder LEIA-ME.txt proposes: spaces and parentheses in its path.
  folder="$drive/Program Files (x86)/Corvane/CvBackup_upt"
  mkdir -p "$folder"
  cp -a "$dir32/." "$folder/"
  wine_dir="$folder"

  if ! wine_run ./CvBackup_upt.exe /install >"$work/install.txt" 2>&1; then
    cat "$work/install.txt"
    fail "/install failed"
  fi
  settings_dir="$drive/ProgramData/CvBackup_upt"
  [[ -d "$settings_dir" ]] || fail "/install did not make %ProgramData%\\CvBackup_upt"
  # The site: the client configuration file in the Program Files folder of
  # the 32-bit view (the service's own), the watched folders, and the settings
  # (holding a password: readable by the owner alone).
  make_site
  (
    # The example as shipped (every line a comment), then the site's lines.
    cat "$folder/CvBackup_upt.conf.exemplo"
    if [[ -n "${CVB_MYSQL_HOST:-}" ]]; then
      printf 'Servidor_BD_MySql=%s\r\nUsuario_BD_MySql=%s\r\nSenha_BD_MySql=%s\r\n' \
        "$CVB_MYSQL_HOST" "${CVB_MYSQL_USER:-}" "${CVB_MYSQL_PASSWORD:-}"
    fi
  ) >"$work/settings.conf"
  install -m 0600 "$work/settings.conf" "$settings_dir/CvBackup_upt.conf"

  rc=0
  wine_run ./CvBackup_upt.exe /check >"$work/check.txt" 2>&1 || rc=$?
  sed 's/^/    check: /' "$work/check.txt"
  grep -q '^Settings: C:\\ProgramData\\CvBackup_upt\\CvBackup_upt.conf' "$work/check.txt" ||
    fail "/check did not read the settings written from the example"
  grep -q '^Entidade_ID: 7' "$work/check.txt" || fail "/check did not read CVNCliente.ini"
  if [[ -n "${CVB_MYSQL_HOST:-}" ]]; then
    ((rc == 0 || rc == 1)) || fail "/check ended with status $rc"
    grep -q '^Central database: [0-9]* open request(s)' "$work/check.txt" ||
      fail "/check did not reach the central database through the packaged libmariadb.dll"
  else
    echo "  (CVB_MYSQL_HOST not set: the central database is not asked)"
  fi

  # The login plugin of the zip: an account of the central server that logs in
  # with client_ed25519 is reached through client_ed25519.dll beside the
  # service, and not without it.
  if [[ -n "${CVB_MYSQL_SOCKET:-}" ]] && command -v mariadb >/dev/null; then
    ed_password="$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')"
    mariadb --no-defaults --protocol=socket -S "$CVB_MYSQL_SOCKET" -u root --force \
      >"$work/ed25519-sql.txt" 2>&1 <<SQL || true
INSTALL SONAME 'auth_ed25519';
DROP USER IF EXISTS 'cvb_release_ed'@'127.0.0.1';
CREATE USER 'cvb_release_ed'@'127.0.0.1' IDENTIFIED VIA ed25519 USING PASSWORD('$ed_password');
GRANT SELECT, UPDATE ON backup.* TO 'cvb_release_ed'@'127.0.0.1';
SQL
    printf 'Servidor_BD_MySql=%s\r\nUsuario_BD_MySql=cvb_release_ed\r\nSenha_BD_MySql=%s\r\n' \
      "$CVB_MYSQL_HOST" "$ed_password" >"$work/settings-ed25519.conf"
    install -m 0600 "$work/settings-ed25519.conf" "$settings_dir/CvBackup_upt.conf"
    wine_run ./CvBackup_upt.exe /check >"$work/check-ed25519.txt" 2>&1 || true
    grep '^Central database' "$work/check-ed25519.txt" | sed 's/^/    ed25519 check: /'
    grep -q '^Central database: [0-9]* open request(s)' "$work/check-ed25519.txt" ||
      fail "/check did not log in with client_ed25519 through the packaged plugin (see $work/ed25519-sql.txt)"
    mv "$folder/client_ed25519.dll" "$work/"
    wine_run ./CvBackup_upt.exe /check >"$work/check-no-plugin.txt" 2>&1 || true
    grep '^Central database' "$work/check-no-plugin.txt" | sed 's/^/    without the plugin: /'
    grep -q '^Central database: error: ' "$work/check-no-plugin.txt" ||
      fail "the ed25519 login worked without client_ed25519.dll: the check above proves nothing"
    mv "$work/client_ed25519.dll" "$folder/"
    install -m 0600 "$work/settings.conf" "$settings_dir/CvBackup_upt.conf"
    mariadb --no-defaults --protocol=socket -S "$CVB_MYSQL_SOCKET" -u root \
      -e "DROP USER IF EXISTS 'cvb_release_ed'@'127.0.0.1'" >/dev/null 2>&1 || true
  fi

  wine_run sc start CorvaneSistemasBackup_upt >/dev/null 2>&1 || true
  if wait_state RUNNING 60; then
    until=$((SECONDS + 30))
    while [[ ! -s "$folder/LOG_CvBackup_upt.txt" ]] && ((SECONDS < until)); do sleep 0.2; done
    [[ -s "$folder/LOG_CvBackup_upt.txt" ]] || fail "the service wrote no activity log beside it"
  else
    fail "the service did not reach RUNNING (state: $(sc_state))"
    cat "${CVB_WINE_SYSTEM_LOG:-/dev/null}" >&2 || true
  fi
  rc=0
  wine_run ./CvBackup_upt.exe /status >"$work/status.txt" 2>&1 || rc=$?
  sed 's/^/    status: /' "$work/status.txt"
  ((rc == 0)) || fail "/status ended with status $rc while the service runs"
  grep -aq "^Processo: [0-9]" "$work/status.txt" || fail "/status did not name the service's process"
  wine_run sc stop CorvaneSistemasBackup_upt >/dev/null 2>&1 || true
  wait_state STOPPED 60 || fail "the service did not stop (state: $(sc_state))"
  if ! wine_run ./CvBackup_upt.exe /uninstall >"$work/uninstall.txt" 2>&1; then
    cat "$work/uninstall.txt"
    fail "/uninstall failed"
  fi
  [[ -z "$(sc_state)" ]] || fail "the service is still registered after /uninstall"

  exit $((failures ? 1 : 0))
fi

build_root="$(cd "${1:-$repo/build}" && pwd)"
work="$run_dir/release-windows"
rm -rf "$work"
mkdir -p "$work"

zip32="$(one_package "$build_root/packages" 'CvBackup_upt-*-win32.zip')"

expected="CvBackup_upt.conf.exemplo CvBackup_upt.exe LEIA-ME.txt client_ed25519.dll libmariadb.dll
licencas/MariaDB-Connector-C-LICENCA-LGPL.txt licencas/MariaDB-Connector-C-ORIGEM.txt
licencas/MariaDB-copyright-Debian.txt licencas/gcc-runtime-copyright.txt
licencas/mingw-w64-copyright.txt"

# The folder of an unpacked zip: its one top-level folder.
unpack() {
  mkdir -p "$2"
  unzip -q "$1" -d "$2"
  find "$2" -mindepth 1 -maxdepth 1 -type d
}

echo "== $(basename "$zip32")"
dir32="$(unpack "$zip32" "$work/win32")"
[[ "$(basename "$dir32")" == "$(basename "$zip32" .zip)" ]] || fail "the zip's folder is not named after it"
listed="$(cd "$dir32" && find . -type f -printf '%P\n' | LC_ALL=C sort | tr '\n' ' ')"
[[ "$listed" == "$(tr -s ' \n' ' ' <<<"$expected")" ]] ||
  fail "the zip holds: $listed; expected: $expected"
while IFS= read -r -d '' text; do
  # Every line ends in CR LF: no LF without its CR.
  if grep -q -v $'\r$' "$text"; then
    fail "$(basename "$text") does not end its lines in CR LF"
  fi
done < <(find "$dir32" \( -name '*.txt' -o -name '*.exemplo' \) -print0)
for f in CvBackup_upt.exe libmariadb.dll client_ed25519.dll; do
  i686-w64-mingw32-objdump -f "$dir32/$f" | grep -q 'file format pei-i386' || fail "$f is not 32-bit"
done
"$win/check_imports.sh" "$dir32/CvBackup_upt.exe" "$dir32/libmariadb.dll" "$dir32/client_ed25519.dll" ||
  fail "a file of the zip imports a DLL that is not a system DLL"

# Every function the service resolves, among the DLL's exports.
mapfile -t wanted < <(grep -o 'Resolve("[A-Za-z0-9_]*"' "$repo/src/clients/mysql_api.cpp" |
  sed 's/Resolve("\(.*\)"/\1/' | sort -u)
((${#wanted[@]} >= 10)) || fail "found only ${#wanted[@]} resolved names in mysql_api.cpp (has it changed?)"
exports() {
  "$1" -p "$2" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p'
}
exports i686-w64-mingw32-objdump "$dir32/libmariadb.dll" | sort -u >"$work/exports-i686.txt"
missing="$(printf '%s\n' "${wanted[@]}" | comm -23 - "$work/exports-i686.txt" | tr '\n' ' ')"
[[ -z "$missing" ]] || fail "libmariadb.dll (i686) does not export: $missing"
echo "  libmariadb.dll (i686) exports $(wc -l <"$work/exports-i686.txt") names, among them the" \
  "${#wanted[@]} the service resolves: ${wanted[*]}"

# The zip's bytes are the ones the Windows tests ran (scripts/windows/test.sh
# builds and runs <build-root>/win-i686; the build strips them as release.sh
# does).
for f in CvBackup_upt.exe libmariadb.dll client_ed25519.dll; do
  ran="$build_root/win-i686/$f"
  if [[ ! -f "$ran" ]]; then
    fail "$ran is missing: the Windows tests did not run in $build_root"
  elif [[ "$(sha256sum <"$dir32/$f")" != "$(sha256sum <"$ran")" ]]; then
    fail "the zip's $f is not the $ran the Windows tests ran"
  fi
done
echo "  CvBackup_upt.exe, libmariadb.dll and client_ed25519.dll are those of $build_root/win-i686"

# The zip under the 32-bit Wine of the root (scripts/windows/root32.sh).
find_root32
if [[ -n "$cannot" && "${CI:-}" == true ]]; then
  fail "the zip was not run under the 32-bit Wine: $cannot (CI=true)"
elif [[ -n "$cannot" ]]; then
  echo "  NOT RUN: the zip under the 32-bit Wine: $cannot"
else
  echo "== $(basename "$zip32") under the 32-bit Wine"
  run_in_root32 "$dir32" "$work" || fail "the zip under the 32-bit Wine (see above)"
fi

if ((failures)); then
  echo "windows_test: $failures check(s) failed (files in $work)" >&2
  exit 1
fi
echo "windows_test: passed"
