#!/usr/bin/env bash
# The service under a real systemd: boots a Debian 12 container with
# systemd-nspawn, installs the service in it as README.md says
# (`cmake --install` into /opt/CvBackup_upt, the settings file, `/install`),
# beside two stand-in sibling units, and runs scenarios against the
# container's systemd.  Usage: run.sh BUILD_DIR (a build with the executable
# and the test programs).  Needs root; the Debian root is built once per
# machine (scripts/systemd/debian_root.sh).
#
# Exit status: 0 every scenario passed, 1 one failed (each failure is named
# at the end), 2 this machine cannot boot the container (the reason is
# printed).
#
# The backup database: the container has a network of its own with only a
# loopback, and no Firebird server listens there, so every question to the
# backup database fails, which the service takes as "no task in progress";
# the road of an update goes through without waiting.  The central database
# likewise fails at every poll.  Those paths are tested against real servers
# in the integration tests; here the subject is systemd.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)"
source "$here/container.sh"

unit=CorvaneSistemasBackup_upt
backup_unit=CorvaneSistemasBackup
app_unit=CorvaneSistemasClientServer
exe_dir=/opt/CvBackup_upt
activity_log=$exe_dir/LOG_CvBackup_upt.txt
repo_dir="/srv/Repositório"
# A minute of the service passes in 1.2 s: the update road's waits, the
# watchdog's period and the nightly restart's pauses.
time_scale=0.02
# For the scenarios: the unit's restart delay shortened from its 30 s (the
# installed value is checked as it is).
restart_sec=3

why="$(container_unavailable)"
if [[ -n "$why" ]]; then
  echo "systemd scenarios: this machine cannot boot the container: $why" >&2
  exit 2
fi
for f in "$build/CvBackup_upt" "$build/cvb_sleeper"; do
  [[ -x "$f" ]] || { echo "systemd scenarios: $f is missing (build it first)" >&2; exit 1; }
done

work="${CVB_TEST_RUN_DIR:-$repo/build/test-run}/systemd"
rm -rf "$work"
mkdir -p "$work"
machine="cvbtest$$"

failures=()
fail() {
  echo "  FAILED: $*" >&2
  failures+=("$scenario: $*")
}
# The scenario's lines of the journal (of the units named) since it began.
journal_since=""
show_journal() {
  local args=() u
  for u in "$@"; do args+=(-u "$u"); done
  in_container journalctl --no-pager -o short-monotonic --since "$journal_since" "${args[@]}" |
    grep -v '^-- ' | sed 's/^/    journal: /' || true
}
begin() {
  scenario="$1"
  echo "== scenario: $1"
  journal_since="$(in_container date '+%Y-%m-%d %H:%M:%S')"
  # journalctl's --since has a resolution of a second.
  sleep 1
}
prop() { in_container systemctl show -P "$2" "$1"; }
# wait_for SECONDS COMMAND...: true once the command succeeds.
wait_for() {
  local limit="$1" i
  shift
  for ((i = 0; i < limit * 10; i++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}
is_active() { [[ "$(in_container systemctl is-active "$1" 2>/dev/null || true)" == "$2" ]]; }
log_has() { in_container grep -q -- "$1" "$activity_log" 2>/dev/null; }
log_count() { in_container grep -c -- "$1" "$activity_log" 2>/dev/null || true; }

cleanup() {
  local rc=$?
  if [[ -n "$leader" ]]; then
    # Kept for a reader of a failure.
    in_container journalctl --no-pager -o short-monotonic >"$work/journal.txt" 2>&1 || true
    in_container cat "$activity_log" >"$work/LOG_CvBackup_upt.txt" 2>/dev/null || true
  fi
  poweroff_container
  exit "$rc"
}
trap cleanup EXIT
# A command that fails outside a check names itself before the run ends.
set -E
trap 'echo "systemd scenarios: \"$BASH_COMMAND\" failed (exit $?, ${BASH_SOURCE[0]##*/} line $LINENO) in: ${scenario:-setting up}" >&2' ERR
trap 'exit 130' INT TERM

started=$SECONDS
debian_root="$("$repo/scripts/systemd/debian_root.sh")"
echo "systemd scenarios: Debian root $debian_root ready after $((SECONDS - started)) s"
boot_container "$debian_root" "$machine" "$work/console.txt"
echo "systemd scenarios: container booted after $((SECONDS - started)) s"

# ---------------------------------------------------------------- install
# As README.md says: the executable in a folder of its own, the settings
# readable by root alone, the client configuration file, then /install.
cmake --install "$build" --prefix "$(container_path "$exe_dir")" >"$work/install.txt"
install -d -m 755 "$(container_path /opt/Corvane/bin)" "$(container_path /opt/Corvane/ServidorApl)"
install -m 755 "$build/cvb_sleeper" "$(container_path /opt/Corvane/bin/CvBackup.exe)"
install -m 755 "$build/cvb_sleeper" "$(container_path /opt/Corvane/bin/CvClienteServidor.exe)"
for pair in "$backup_unit:CvBackup.exe" "$app_unit:CvClienteServidor.exe"; do
  cat >"$(container_path "/etc/systemd/system/${pair%%:*}.service")" <<UNIT
[Unit]
Description=Stand-in ${pair%%:*}
[Service]
ExecStart=/opt/Corvane/bin/${pair#*:}
[Install]
WantedBy=multi-user.target
UNIT
done
install -d -m 755 "$(container_path "$repo_dir/S36")" "$(container_path "$repo_dir/SCRIPTS/S36")"
write_settings() {
  install -d -m 700 "$(container_path /etc/cvbackup_upt)"
  (umask 077; cat >"$(container_path /etc/cvbackup_upt/CvBackup_upt.conf)" <<CONF
Senha_BD_Backup=masterkey
Servidor_BD_MySql=127.0.0.1
Usuario_BD_MySql=cvb
Senha_BD_MySql=cvb
TimeScale=$1
CONF
  )
}
write_settings "$time_scale"
write_client_config() {
  printf 'ENT_CODIGO=1\r\nIP_HTTP=cvbtest\r\n36=127.0.0.1/3050:/srv/backup.fdb\r\nREPOSITORIO=%s\r\n' \
    "$repo_dir" >"$(container_path /opt/Corvane/ServidorApl/CVNCliente.ini)"
}
write_client_config
in_container systemctl daemon-reload
in_container systemctl start "$backup_unit" "$app_unit"
in_container "$exe_dir/CvBackup_upt" /install
restart_delay_installed="$(prop "$unit" RestartUSec)"
install -d -m 755 "$(container_path "/etc/systemd/system/$unit.service.d")"
printf '[Service]\nRestartSec=%s\n' "$restart_sec" \
  >"$(container_path "/etc/systemd/system/$unit.service.d/restart.conf")"
in_container systemctl daemon-reload
echo "systemd scenarios: installed after $((SECONDS - started)) s"

source "$here/systemd_scenarios.sh"
run_scenarios

echo "systemd scenarios: done after $((SECONDS - started)) s"
if ((${#failures[@]})); then
  echo "== systemd scenarios failed:" >&2
  printf '  %s\n' "${failures[@]}" >&2
  echo "  (the container's journal and activity log: $work)" >&2
  exit 1
fi
