#!/usr/bin/env bash
# Tests of the Windows Installer package that scripts/release.sh made.
#
#   msi_test.sh [build-root]       (default <checkout>/build)
#
# - the package's tables (msiinfo, msidump): the files of the zip under
#   ProgramFilesFolder\Corvane\CvBackup_upt, 32-bit (Intel), the service as
#   /install registers it (ServiceInstall, ServiceControl), the event
#   sources (Registry), the custom actions with their data hidden and the
#   password property in MsiHiddenProperties, the upgrade rows
# - Authenticode: CvBackup_upt.exe, libmariadb.dll, client_ed25519.dll (in
#   the zip and in the package's cabinet), the custom actions' DLL and the
#   MSI verify against CVB_SIGN_CERT (tests/release/signing_cert.sh); a copy
#   of the executable and one of the MSI changed after signing fail
# - under the 32-bit Wine of scripts/windows/root32.sh: msiexec /i /qn with
#   the settings as properties installs the files, registers the service
#   with its recovery and event sources, writes the protected settings file,
#   starts the service; /check reaches the central database (CVB_MYSQL_HOST
#   etc., the MariaDB test server); the verbose log holds no password; a
#   newer package upgrades in place (settings and activity log kept, service
#   running again); an older one is refused; msiexec /x removes the service
#   and its event sources and keeps the settings file; an installation
#   without the properties leaves the commented example as the settings file
#
# Needs root for the Wine part (exit status 2 when this machine cannot run
# the root, as scripts/windows/test.sh).  Exit status 0 when every check
# passed, 1 otherwise (each failed check is named).
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
win="$repo/scripts/windows"
run_dir="${CVB_TEST_RUN_DIR:-$repo/build/test-run}"
test_name=msi_test
# shellcheck source=windows_lib.sh
source "$repo/tests/release/windows_lib.sh"
finish() {
  if ((failures)); then
    echo "msi_test: $failures check(s) failed (files in $work)" >&2
    exit 1
  fi
  echo "msi_test: ${1:-passed}"
  exit 0
}

# ---------------------------------------------------------------------------
# Inside `root32.sh with`: the installations under the 32-bit Wine.
if [[ "${1:-}" == --in-root ]]; then
  work="$2" msi="$3" newer="$4" older="$5"
  export CVB_WINEPREFIX="$work/wine32"
  start_prefix "$work"
  folder="$drive/Program Files (x86)/Corvane/CvBackup_upt"
  settings="$drive/ProgramData/CvBackup_upt/CvBackup_upt.conf"
  # msiexec with a verbose log; its exit status.
  msiexec() {
    local log="$1" rc=0
    shift
    wine_run msiexec "$@" /qn /l*v "$(winepath_of "$log")" >"$log.out" 2>&1 || rc=$?
    return "$rc"
  }
  winepath_of() { echo "Z:${1//\//\\}"; }
  # The text of a log that Wine may write as UTF-16 or as bytes.
  no_password_in() {
    local log="$1" what="$2"
    [[ -f "$log" ]] || { fail "msiexec wrote no log $log ($what)"; return; }
    if grep -a -q -F "$password" "$log" || iconv -f UTF-8 -t UTF-16LE <<<"$password" | head -c $((${#password} * 2)) |
      grep -a -q -F -f /dev/stdin "$log" 2>/dev/null; then
      fail "the verbose log of the $what holds the password"
    fi
  }

  # The site, as windows_test.sh makes it: the client's configuration file
  # under the 32-bit Program Files folder and the watched folders.
  make_site

  password="${CVB_MYSQL_PASSWORD:-}"
  [[ -n "$password" ]] || password="senha-de-teste-$RANDOM$RANDOM"
  echo "== msiexec /i $(basename "$msi") /qn with the settings as properties"
  rc=0
  msiexec "$work/install.log" /i "$(winepath_of "$msi")" \
    "SERVIDOR_BD_MYSQL=${CVB_MYSQL_HOST:-127.0.0.1}" "USUARIO_BD_MYSQL=${CVB_MYSQL_USER:-cvb}" \
    "SENHA_BD_MYSQL=$password" FLEETREPORTTABLE=bkp_status_instalacao || rc=$?
  ((rc == 0)) || { fail "msiexec /i ended with status $rc"; cat "$work/install.log.out" >&2; }
  for f in CvBackup_upt.exe libmariadb.dll client_ed25519.dll LEIA-ME.txt CvBackup_upt.conf.exemplo \
    licencas/MariaDB-Connector-C-LICENCA-LGPL.txt; do
    [[ -f "$folder/$f" ]] || fail "$f is not in C:\\Program Files (x86)\\Corvane\\CvBackup_upt"
  done
  # The service's configuration as the service manager keeps it (Wine's
  # sc.exe has no qc or qfailure), exported as a .reg file (UTF-16).
  rm -f "$work/service.reg"
  wine_run reg export 'HKLM\SYSTEM\CurrentControlSet\Services\CorvaneSistemasBackup_upt' \
    "$(winepath_of "$work/service.reg")" /y >/dev/null 2>&1 || true
  iconv -f UTF-16 -t UTF-8 "$work/service.reg" 2>/dev/null | tr -d '\r' |
    sed -e ':a' -e '/\\$/N; s/\\\n *//; ta' >"$work/service.txt" || true
  sed 's/^/    service: /' "$work/service.txt"
  has() { grep -q -x -F "$1" "$work/service.txt" || fail "the service's registration lacks $1 ($2)"; }
  has '"Start"=dword:00000002' "automatic start"
  has '"Type"=dword:00000110' "an interactive own process, as /install"
  has '"ErrorControl"=dword:00000001' "normal error control"
  has '"ImagePath"="\"C:\\Program Files (x86)\\Corvane\\CvBackup_upt\\CvBackup_upt.exe\""' \
    "the installed program, quoted"
  has '"ObjectName"="LocalSystem"' "LocalSystem"
  has '"DisplayName"="Atualizador do Serviço de Backup da Corvane Sistemas - CvBackup"' "display name"
  grep -q '^"Description"="Mantém o serviço de backup' "$work/service.txt" ||
    fail "the service has not the description of /install"
  # SERVICE_FAILURE_ACTIONS as the service manager stores them: the reset
  # period (86400 s), then three actions SC_ACTION_RESTART (1) after 30000 ms.
  # Wine's service manager takes them but keeps none (Wine 8 stores no
  # FailureActions value): there the action that sets them must have
  # succeeded, and what Windows stores is checked when it is there.
  actions="$(sed -n 's/^"FailureActions"=hex://p' "$work/service.txt" | tr -d ',')"
  if [[ -n "$actions" ]]; then
    [[ "$actions" == 80510100* && "$actions" == *010000003075000001000000307500000100000030750000* ]] ||
      fail "the failure actions are not those of /install (restart after 30 s, reset after a day): '$actions'"
  else
    echo "  (the service manager keeps no FailureActions value: Wine's does not store them)"
  fi
  grep -a -q 'CvbServiceRecovery. Return value 1' "$work/install.log" ||
    fail "the action that sets the failure actions did not succeed"
  for source in CorvaneSistemasBackup_upt CvBackup_upt; do
    wine_run reg query "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\$source" \
      >"$work/source-$source.txt" 2>&1 || true
    grep -qi 'EventMessageFile.*REG_EXPAND_SZ.*CvBackup_upt\\CvBackup_upt.exe' "$work/source-$source.txt" &&
      grep -qi 'TypesSupported.*0x7' "$work/source-$source.txt" ||
      { fail "the event source $source is not registered as /install does"; cat "$work/source-$source.txt" >&2; }
  done
  if [[ -f "$settings" ]]; then
    grep -q "^Senha_BD_MySql=$password"$'\r'"\$" "$settings" || fail "the settings file lacks the password given"
    grep -q '^FleetReportTable=bkp_status_instalacao' "$settings" || fail "the settings file lacks FleetReportTable"
    grep -q '^# ' "$settings" || fail "the settings file does not begin with the commented example"
  else
    fail "the installation wrote no settings file"
  fi
  no_password_in "$work/install.log" "installation"

  if [[ -n "${CVB_MYSQL_HOST:-}" ]]; then
    (cd "$folder" && "$CVB_WINE" ./CvBackup_upt.exe /check </dev/null) >"$work/check.txt" 2>&1 || true
    sed 's/^/    check: /' "$work/check.txt"
    grep -q '^Central database: [0-9]* open request(s)' "$work/check.txt" ||
      fail "/check of the installed service did not reach the central database with the settings given"
    grep -q -F "$password" "$work/check.txt" && fail "/check printed the password"
  else
    echo "  (CVB_MYSQL_HOST not set: the central database is not asked)"
  fi
  if wait_state RUNNING 90; then
    until=$((SECONDS + 60))
    while [[ ! -s "$folder/LOG_CvBackup_upt.txt" ]] && ((SECONDS < until)); do sleep 0.5; done
    [[ -s "$folder/LOG_CvBackup_upt.txt" ]] || fail "the installed service wrote no activity log"
  else
    fail "the installed service did not reach RUNNING (state: $(sc_state))"
  fi
  settings_sum="$(sha256sum <"$settings" 2>/dev/null || true)"
  log_lines="$(wc -l <"$folder/LOG_CvBackup_upt.txt" 2>/dev/null || echo 0)"

  echo "== msiexec /i $(basename "$newer") /qn: the upgrade"
  rc=0
  msiexec "$work/upgrade.log" /i "$(winepath_of "$newer")" SERVIDOR_BD_MYSQL=192.0.2.1 \
    "SENHA_BD_MYSQL=$password" || rc=$?
  ((rc == 0)) || { fail "the upgrade ended with status $rc"; cat "$work/upgrade.log.out" >&2; }
  [[ "$(sha256sum <"$settings" 2>/dev/null || true)" == "$settings_sum" ]] ||
    fail "the upgrade changed the settings file"
  (($(wc -l <"$folder/LOG_CvBackup_upt.txt" 2>/dev/null || echo 0) >= log_lines && log_lines > 0)) ||
    fail "the upgrade lost the activity log"
  wine_run reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s /reg:32 \
    >"$work/uninstall-keys.txt" 2>&1 || true
  mapfile -t versions < <(grep -a 'DisplayVersion' "$work/uninstall-keys.txt" | awk '{print $NF}' | tr -d '\r')
  [[ "${versions[*]:-}" == "$NEWER_VERSION" ]] ||
    fail "after the upgrade the installed versions are '${versions[*]:-}', not $NEWER_VERSION alone"
  wait_state RUNNING 90 || fail "the service does not run after the upgrade (state: $(sc_state))"
  no_password_in "$work/upgrade.log" "upgrade"

  echo "== msiexec /i $(basename "$older") /qn: the downgrade, refused"
  rc=0
  msiexec "$work/downgrade.log" /i "$(winepath_of "$older")" || rc=$?
  ((rc != 0)) || fail "the older package installed over the newer one"
  # The message is the LaunchCondition row's (checked in the tables): the
  # Windows Installer logs it, Wine's shows it in a window only.
  grep -a -q 'LaunchConditions. Return value [^1]' "$work/downgrade.log" ||
    fail "the refused downgrade's log does not show the launch condition failing"
  [[ -f "$folder/CvBackup_upt.exe" ]] || fail "the refused downgrade removed the installed files"
  wine_run reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s /reg:32 \
    >"$work/uninstall-keys.txt" 2>&1 || true
  [[ "$(grep -a 'DisplayVersion' "$work/uninstall-keys.txt" | awk '{print $NF}' | tr -d '\r')" == "$NEWER_VERSION" ]] ||
    fail "the refused downgrade changed the installed version"

  echo "== msiexec /x: the removal"
  rc=0
  msiexec "$work/remove.log" /x "$(winepath_of "$newer")" || rc=$?
  ((rc == 0)) || { fail "msiexec /x ended with status $rc"; cat "$work/remove.log.out" >&2; }
  [[ -z "$(sc_state)" ]] || fail "the service is still registered after the removal"
  for source in CorvaneSistemasBackup_upt CvBackup_upt; do
    if wine_run reg query "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\$source" \
      >/dev/null 2>&1; then
      fail "the event source $source is still registered after the removal"
    fi
  done
  [[ ! -f "$folder/CvBackup_upt.exe" ]] || fail "CvBackup_upt.exe is still there after the removal"
  [[ "$(sha256sum <"$settings" 2>/dev/null || true)" == "$settings_sum" ]] ||
    fail "the removal did not keep the settings file as it was"

  echo "== msiexec /i without properties: the example left to fill in"
  rm -f "$settings"
  rc=0
  msiexec "$work/bare.log" /i "$(winepath_of "$msi")" || rc=$?
  ((rc == 0)) || { fail "msiexec /i without properties ended with status $rc"; cat "$work/bare.log.out" >&2; }
  cmp -s "$settings" "$folder/CvBackup_upt.conf.exemplo" ||
    fail "without properties the settings file is not the commented example"
  rc=0
  msiexec "$work/bare-remove.log" /x "$(winepath_of "$msi")" || rc=$?
  ((rc == 0)) || fail "msiexec /x of the installation without properties ended with status $rc"
  [[ -f "$settings" ]] || fail "the removal did not keep the settings file"
  finish "installations under the 32-bit Wine passed"
fi

# ---------------------------------------------------------------------------
build_root="$(cd "${1:-$repo/build}" && pwd)"
work="$run_dir/release-msi"
rm -rf "$work"
mkdir -p "$work"

msi="$(one_package "$build_root/packages" 'CvBackup_upt-*-win32.msi')"
zip="$(one_package "$build_root/packages" 'CvBackup_upt-*-win32.zip')"
version="$(basename "$msi" -win32.msi)"
version="${version#CvBackup_upt-}"
echo "== $(basename "$msi") ($(stat -c %s "$msi") bytes)"

# The tables.
table() { msiinfo export "$msi" "$1" | tail -n +4 | tr -d '\r'; }
row() { table "$1" | grep -q -x -F "$2" || fail "$1 has no row: $2"; }
msiinfo suminfo "$msi" >"$work/suminfo.txt"
grep -q '^Template: Intel;' "$work/suminfo.txt" || fail "the package is not 32-bit (Template: Intel)"
row Directory $'INSTALLDIR\tCorvaneFolder\tCvBackup_upt'
row Directory $'CorvaneFolder\tProgramFilesFolder\tCorvane'
row ServiceInstall "$(printf 'Service\tCorvaneSistemasBackup_upt\tAtualizador do Serviço de Backup da Corvane Sistemas - CvBackup\t272\t2\t1\t\t\t\t\t\tService\t')$(
  table ServiceInstall | cut -f13)"
table ServiceInstall | cut -f13 | grep -q '^Mantém o serviço de backup da Corvane Sistemas' ||
  fail "the service's description is not that of /install"
row ServiceControl $'ServiceStop\tCorvaneSistemasBackup_upt\t162\t\t1\tService'
row ServiceControl $'ServiceStart\tCorvaneSistemasBackup_upt\t1\t\t0\tService'
for source in CorvaneSistemasBackup_upt CvBackup_upt; do
  table Registry | grep -q -P "^\\S+\\t2\\tSYSTEM\\\\CurrentControlSet\\\\Services\\\\EventLog\\\\Application\\\\$source\\\\?\\tEventMessageFile\\t#%\\[#CvBackup_upt.exe\\]\\tService\$" ||
    fail "Registry has no EventMessageFile of $source"
  table Registry | grep -q -P "\\\\$source\\\\?\\tTypesSupported\\t#7\\tService\$" || fail "Registry has no TypesSupported of $source"
  table Registry | grep -q -P "\\\\$source\\t-\\t\\tService\$" || fail "Registry does not remove the key of $source"
done
row CustomAction $'CvbSettingsData\t8193\tActions\tCvbSettingsData\t'
row CustomAction $'CvbSettings\t11265\tActions\tCvbSettings\t'
row CustomAction $'CvbServiceRecovery\t3073\tActions\tCvbServiceRecovery\t'
row CustomAction $'CvbForget\t1\tActions\tCvbForget\t'
row Property $'MsiHiddenProperties\tSENHA_BD_MYSQL;CvbSettings'
row LaunchCondition $'NOT WIX_DOWNGRADE_DETECTED\tUma versão mais nova do CvBackup_upt já está instalada: desinstale-a antes de instalar esta (A newer version of CvBackup_upt is already installed).'
row Upgrade $'{6E0C5A3B-8F2D-4C61-9B7A-2D4E1F7C3A90}\t\t'"$version"$'\t\t1\t\tWIX_UPGRADE_DETECTED'
row Upgrade $'{6E0C5A3B-8F2D-4C61-9B7A-2D4E1F7C3A90}\t'"$version"$'\t\t\t2\t\tWIX_DOWNGRADE_DETECTED'
# The order: the old version removed, the settings read, then the script;
# the deferred actions inside it.
seq_of() { table InstallExecuteSequence | awk -F'\t' -v a="$1" '$1 == a {print $3}'; }
(($(seq_of InstallValidate) < $(seq_of RemoveExistingProducts) &&
  $(seq_of RemoveExistingProducts) < $(seq_of CvbSettingsData) &&
  $(seq_of CvbSettingsData) < $(seq_of InstallInitialize) &&
  $(seq_of InstallFiles) < $(seq_of CvbSettings) && $(seq_of CvbSettings) < $(seq_of InstallFinalize) &&
  $(seq_of InstallServices) < $(seq_of CvbServiceRecovery) &&
  $(seq_of CvbServiceRecovery) < $(seq_of StartServices) &&
  $(seq_of StartServices) < $(seq_of CvbForget) && $(seq_of CvbForget) < $(seq_of InstallFinalize))) ||
  fail "the actions are out of order: $(table InstallExecuteSequence | tr '\n\t' '; ')"

# The files: those of the zip, byte for byte.
mkdir -p "$work/zip" "$work/msi"
unzip -q "$zip" -d "$work/zip"
zipdir="$(find "$work/zip" -mindepth 1 -maxdepth 1 -type d)"
(cd "$work/msi" && msiextract "$msi" >/dev/null)
msidir="$work/msi/Program Files/Corvane/CvBackup_upt"
[[ -d "$msidir" ]] || msidir="$(dirname "$(find "$work/msi" -name CvBackup_upt.exe | head -n 1)")"
diff -r "$zipdir" "$msidir" >"$work/files.diff" 2>&1 ||
  { fail "the package's files differ from the zip's"; cat "$work/files.diff" >&2; }
mkdir -p "$work/dump"
msidump -s -d "$work/dump" "$msi" >/dev/null
actions="$work/dump/_Streams/Binary.Actions"
[[ -s "$actions" ]] || fail "the package carries no custom actions' DLL"
i686-w64-mingw32-objdump -f "$actions" | grep -q 'file format pei-i386' || fail "the custom actions' DLL is not 32-bit"
i686-w64-mingw32-objdump -p "$actions" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort >"$work/actions-imports.txt"
grep -v -x -E 'advapi32.dll|kernel32.dll|msi.dll|msvcrt.dll|ole32.dll|shell32.dll|user32.dll|ws2_32.dll' \
  "$work/actions-imports.txt" >"$work/actions-other.txt" && fail "the custom actions' DLL imports $(tr '\n' ' ' <"$work/actions-other.txt")"

# The signatures.
if [[ -z "${CVB_SIGN_CERT:-}" ]]; then
  fail "CVB_SIGN_CERT is not set: nothing to verify the signatures against (tests/release/signing_cert.sh)"
else
  verify() { osslsigncode verify -CAfile "$CVB_SIGN_CERT" -in "$1" >"$work/verify.txt" 2>&1; }
  for f in "$zipdir/CvBackup_upt.exe" "$zipdir/libmariadb.dll" "$zipdir/client_ed25519.dll" "$actions" "$msi"; do
    if verify "$f"; then
      grep -q -i 'sha256' "$work/verify.txt" || fail "$(basename "$f") is not signed with SHA-256"
    else
      fail "$(basename "$f") has no valid signature: $(grep -i -m1 -E 'fail|error|no signature' "$work/verify.txt")"
    fi
  done
  echo "  signatures verified: CvBackup_upt.exe libmariadb.dll client_ed25519.dll Binary.Actions $(basename "$msi")"
  # Changed after signing: one byte of the executable's code, one property
  # of the package.
  cp "$zipdir/CvBackup_upt.exe" "$work/changed.exe"
  printf '\x90' | dd of="$work/changed.exe" bs=1 seek=$(($(stat -c %s "$work/changed.exe") / 2)) conv=notrunc status=none
  if verify "$work/changed.exe"; then fail "a changed CvBackup_upt.exe still verifies"; fi
  cp "$msi" "$work/changed.msi"
  msibuild "$work/changed.msi" -q "UPDATE \`Property\` SET \`Value\` = 'X' WHERE \`Property\` = 'ARPNOMODIFY'"
  if verify "$work/changed.msi"; then fail "a changed MSI still verifies"; fi
fi

# ---------------------------------------------------------------------------
# The installations: the package, a newer and an older one built from the
# same files (scripts/windows/msi.sh), under the 32-bit Wine.
IFS=. read -r major minor patch <<<"$version"
export NEWER_VERSION="$major.$minor.$((patch + 1))"
older_version="$major.$minor.$((patch - 1))"
((patch > 0)) || older_version="$major.$((minor - 1)).99"
((patch > 0 || minor > 0)) || older_version="$((major - 1)).99.99"
"$win/msi.sh" "$NEWER_VERSION" "$zipdir" "$actions" "$work/newer.msi"
"$win/msi.sh" "$older_version" "$zipdir" "$actions" "$work/older.msi"

find_root32
if [[ -n "$cannot" ]]; then
  echo "msi_test: this machine cannot run the 32-bit Wine root: $cannot" >&2
  ((failures)) && finish
  exit 2
fi
rc=0
run_in_root32 "$work" "$msi" "$work/newer.msi" "$work/older.msi" || rc=$?
((rc == 0)) || fail "the installations under the 32-bit Wine"
finish
