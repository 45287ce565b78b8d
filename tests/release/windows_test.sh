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
# - the x86_64 twin of the same layout, unpacked under wine64 into a private
#   prefix and installed as LEIA-ME.txt says: /install, the settings written
#   into the folder /install made, /check (which reaches the central database
#   through the packaged libmariadb.dll when CVB_MYSQL_HOST names the MariaDB
#   test server; with CVB_MYSQL_SOCKET also as an account that logs in with
#   client_ed25519, which works with the packaged client_ed25519.dll and
#   fails without it), sc start until it runs and has written its activity log,
#   sc stop, /uninstall
#
# The prefix is $CVB_TEST_RUN_DIR/release-wine (started and stopped here).
# Exit status 0 when every check passed, 1 otherwise (each failed check is
# named).
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
build_root="$(cd "${1:-$repo/build}" && pwd)"
win="$repo/scripts/windows"
run_dir="${CVB_TEST_RUN_DIR:-$repo/build/test-run}"
work="$run_dir/release-windows"
rm -rf "$work"
mkdir -p "$work"

failures=0
fail() {
  echo "  FAILED: $*" >&2
  failures=$((failures + 1))
}

one_zip() {
  local found
  mapfile -t found < <(find "$1" -maxdepth 1 -name "$2")
  ((${#found[@]} == 1)) || { echo "windows_test: expected one $2 in $1 (scripts/release.sh)" >&2; exit 1; }
  echo "${found[0]}"
}
zip32="$(one_zip "$build_root/packages" 'CvBackup_upt-*-win32.zip')"
twin="$(one_zip "$build_root/packages/twin" 'CvBackup_upt-*-win64-twin.zip')"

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

echo "== $(basename "$twin") under wine64"
export CVB_WINEPREFIX="$run_dir/release-wine"
started=0
cleanup() {
  if ((started)); then "$win/wine_prefix.sh" stop >/dev/null || true; fi
}
trap cleanup EXIT
eval "$("$win/wine_prefix.sh" start)"
started=1
drive="$WINEPREFIX/drive_c"
folder="$drive/Program Files/CvBackup_upt"
mkdir -p "$folder"
dir64="$(unpack "$twin" "$work/twin")"
cp -a "$dir64/." "$folder/"
wine_run() { (cd "$folder" && "$CVB_WINE" "$@" </dev/null); }
sc_state() { wine_run sc query CorvaneSistemasBackup_upt 2>/dev/null | sed -n 's/.*STATE *: *[0-9]* *//p' | tr -d '\r '; }
# Waits at most 60 s for the service to be in the state $1.
wait_state() {
  local want="$1" until=$((SECONDS + 60))
  while ((SECONDS < until)); do
    [[ "$(sc_state)" == "$want" ]] && return 0
    sleep 0.2
  done
  return 1
}

if ! wine_run ./CvBackup_upt.exe /install >"$work/install.txt" 2>&1; then
  cat "$work/install.txt"
  fail "/install failed"
fi
settings_dir="$drive/ProgramData/CvBackup_upt"
[[ -d "$settings_dir" ]] || fail "/install did not make %ProgramData%\\CvBackup_upt"
# The site: the Program Files folder of the 32-bit view (where the client
# configuration file is looked for), the configuration file, the watched
# folders, and the settings (holding a password: readable by the owner alone).
wine_run reg add 'HKLM\Software\Microsoft\Windows\CurrentVersion' /v ProgramFilesDir /t REG_SZ \
  /d 'C:\Program Files (x86)' /reg:32 /f >/dev/null
mkdir -p "$drive/Program Files (x86)/Corvane/ServidorApl" "$drive/repo/S36" "$drive/repo/SCRIPTS/S36"
printf 'ENT_CODIGO=7\r\nIP_HTTP=SRVTESTE\r\n36=127.0.0.1/3050:C:\\Dados\\BACKUP.FDB\r\nREPOSITORIO=C:\\repo\r\n' \
  >"$drive/Program Files (x86)/Corvane/ServidorApl/CVNCliente.ini"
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
if wait_state RUNNING; then
  until=$((SECONDS + 30))
  while [[ ! -s "$folder/LOG_CvBackup_upt.txt" ]] && ((SECONDS < until)); do sleep 0.2; done
  [[ -s "$folder/LOG_CvBackup_upt.txt" ]] || fail "the service wrote no activity log beside it"
else
  fail "the service did not reach RUNNING (state: $(sc_state))"
  cat "${CVB_WINE_SYSTEM_LOG:-/dev/null}" >&2 || true
fi
wine_run sc stop CorvaneSistemasBackup_upt >/dev/null 2>&1 || true
wait_state STOPPED || fail "the service did not stop (state: $(sc_state))"
if ! wine_run ./CvBackup_upt.exe /uninstall >"$work/uninstall.txt" 2>&1; then
  cat "$work/uninstall.txt"
  fail "/uninstall failed"
fi
[[ -z "$(sc_state)" ]] || fail "the service is still registered after /uninstall"

if ((failures)); then
  echo "windows_test: $failures check(s) failed (files in $work)" >&2
  exit 1
fi
echo "windows_test: passed"
