#!/usr/bin/env bash
# Runs the service on a local demo set-up, in the foreground, and shows its
# activity log as it grows.  Everything lives in demo/ (ignored by git):
#
#   demo/opt/Corvane/ServidorApl/CVNCliente.ini   the client configuration
#   demo/repo/S36, demo/repo/SCRIPTS/S36          the two watched folders
#   demo/bin/CvBackup_upt                         the service (its log beside it)
#   demo/bin/CvBackup.exe, CvClienteServidor.exe  stand-in sibling services
#   demo/service-control.sh                       stand-in service-control tool
#   demo/settings.conf                            the service's settings
#   demo/servers/                                 Firebird and MariaDB on 127.0.0.1
#   demo/console/                                 the fleet console's settings and operators
#
# The fleet console (cvbackup_console) runs beside the service on
# http://127.0.0.1:8470/ (CVB_DEMO_CONSOLE_PORT), login "demo" with the
# password the script prints; the service reports into the central report
# table, so the demo installation appears there and carries out the requests
# filed from the page.
#
# A minute of the service passes in about a second (TimeScale).  Ctrl-C stops
# the service and everything this script started.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
demo="$root/demo"
time_scale="${CVB_DEMO_TIME_SCALE:-0.0167}"

"$root/scripts/setup.sh"
echo "demo: building" >&2
CVB_BUILD_TARGETS="CvBackup_upt standin_service cvbackup_console" "$root/scripts/build.sh" "$root/build/release" >/dev/null

export CVB_TEST_RUN_DIR="$demo/servers"
cleanup() {
  trap - EXIT INT TERM
  echo "demo: stopping" >&2
  [[ -n "${tail_pid:-}" ]] && kill "$tail_pid" 2>/dev/null
  [[ -n "${console_pid:-}" ]] && kill "$console_pid" 2>/dev/null
  for f in "$demo"/run/*.pid; do
    [[ -f "$f" ]] || continue
    pid="$(cat "$f")"
    [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == "$demo/bin/"* ]] && kill "$pid" 2>/dev/null
  done
  "$root/scripts/mariadb_server.sh" stop 2>/dev/null || true
  "$root/scripts/firebird_server.sh" stop 2>/dev/null || true
}

# A previous run that was killed may have left its servers behind.
if [[ -d "$demo/servers" ]]; then
  "$root/scripts/mariadb_server.sh" stop 2>/dev/null || true
  "$root/scripts/firebird_server.sh" stop 2>/dev/null || true
fi
rm -rf "$demo"
mkdir -p "$demo/bin" "$demo/run" "$demo/opt/Corvane/ServidorApl" "$demo/repo/S36" \
  "$demo/repo/SCRIPTS/S36" "$demo/servers"
trap cleanup EXIT INT TERM

echo "demo: starting the Firebird and MariaDB servers on 127.0.0.1" >&2
eval "$("$root/scripts/firebird_server.sh" start)"
eval "$("$root/scripts/mariadb_server.sh" start)"

cp "$root/build/release/CvBackup_upt" "$demo/bin/"
cp "$root/build/release/standin_service" "$demo/bin/CvBackup.exe"
cp "$root/build/release/standin_service" "$demo/bin/CvClienteServidor.exe"
cp "$root/scripts/demo/service-control.sh" "$demo/"

printf 'ENT_CODIGO=1\r\nIP_HTTP=DEMO-SRV\r\n36=%s\r\nREPOSITORIO=%s\r\n' \
  "$CVB_FB_CONNECTION" "$demo/repo" >"$demo/opt/Corvane/ServidorApl/CVNCliente.ini"
(
  umask 077
  cat >"$demo/settings.conf" <<SETTINGS
# Settings of the demo service (see README.md).
Usuario_BD_Backup=$CVB_FB_USER
Senha_BD_Backup=$CVB_FB_PASSWORD
Servidor_BD_MySql=$CVB_MYSQL_HOST
Usuario_BD_MySql=$CVB_MYSQL_USER
Senha_BD_MySql=$CVB_MYSQL_PASSWORD
ProgramFilesDir=$demo/opt
ServiceControlTool=$demo/service-control.sh
CodePage=UTF-8
TimeScale=$time_scale
FleetReportTable=bkp_status_instalacao
SETTINGS
)

# Small commands to see each behaviour (README.md tells how).
cat >"$demo/task.sh" <<TASK
#!/usr/bin/env bash
# task.sh on|off: marks a backup task as running, or as ended.
value=N; [[ "\${1:-}" == on ]] && value=S
ISC_USER='$CVB_FB_USER' ISC_PASSWORD='$CVB_FB_PASSWORD' isql-fb -q '$CVB_FB_CONNECTION' <<SQL
UPDATE CONFIGURACOES SET TAREFA_EM_ANDAMENTO = '\$value';
COMMIT;
SQL
echo "backup task: \$value"
TASK
cat >"$demo/request.sh" <<REQUEST
#!/usr/bin/env bash
# request.sh: files a restart request for this installation (entity 1, DEMO-SRV).
MYSQL_PWD='$CVB_MYSQL_PASSWORD' mariadb --protocol=TCP -h '$CVB_MYSQL_HOST' -P '$CVB_MYSQL_PORT' \\
  -u '$CVB_MYSQL_USER' backup -e \\
  "INSERT INTO bkp_solicita_reinicializacao (entidade_id, nome_servidor) VALUES (1, 'DEMO-SRV');
   SELECT * FROM bkp_solicita_reinicializacao;"
REQUEST
cat >"$demo/status.sh" <<STATUS
#!/usr/bin/env bash
# status.sh: what the running service is doing now (CvBackup_upt /status).
CVBACKUP_UPT_STATUS_SOCKET='$demo/run/status.sock' CVBACKUP_UPT_SETTINGS='$demo/settings.conf' \\
  '$demo/bin/CvBackup_upt' /status "\$@"
STATUS
chmod 700 "$demo/task.sh" "$demo/request.sh" "$demo/status.sh"

"$demo/service-control.sh" start CorvaneSistemasBackup
"$demo/service-control.sh" start CorvaneSistemasClientServer

# The fleet console, with its own account and one operator.
console_port="${CVB_DEMO_CONSOLE_PORT:-8470}"
console_password="demo-$(od -An -tx1 -N6 /dev/urandom | tr -d ' \n')"
mkdir -p "$demo/console"
cp "$root/build/release/cvbackup_console" "$demo/bin/"
(
  umask 077
  cat >"$demo/console/console.conf" <<SETTINGS
# Settings of the demo's fleet console (see README.md).
ListenAddress=127.0.0.1
ListenPort=$console_port
OperatorsFile=$demo/console/operators
Servidor_BD_MySql=$CVB_MYSQL_HOST
Usuario_BD_MySql=$CVB_MYSQL_CONSOLE_USER
Senha_BD_MySql=$CVB_MYSQL_CONSOLE_PASSWORD
SETTINGS
)
printf '%s\n' "$console_password" |
  "$demo/bin/cvbackup_console" user add demo --settings "$demo/console/console.conf" >/dev/null
"$demo/bin/cvbackup_console" --settings "$demo/console/console.conf" \
  >>"$demo/console/console.log" 2>&1 &
console_pid=$!

cat >&2 <<HELP
demo: the fleet console: http://127.0.0.1:$console_port/  (operator: demo, password: $console_password)
  the installation DEMO-SRV appears there after its first poll (two seconds); file a request
  from its page and see it carried out within the next poll
demo: the service runs in the foreground; its activity log follows.
  drop a file:        touch $demo/repo/S36/new.exe
  task running:       $demo/task.sh on    (and: $demo/task.sh off)
  restart request:    $demo/request.sh
  kill the backup:    pkill -f $demo/bin/CvBackup.exe
  check:              CVBACKUP_UPT_SETTINGS=$demo/settings.conf $demo/bin/CvBackup_upt /check
  commands received:  cat $demo/service-control.log
  live status:        $demo/status.sh
HELP
touch "$demo/bin/LOG_CvBackup_upt.txt"
tail -F -n +1 "$demo/bin/LOG_CvBackup_upt.txt" 2>/dev/null &
tail_pid=$!
set +e
(
  # The live status once the service has started.
  sleep 3
  echo "demo: $demo/status.sh (the service's live status):" >&2
  "$demo/status.sh" >&2 || true
) &
CVBACKUP_UPT_STATUS_SOCKET="$demo/run/status.sock" CVBACKUP_UPT_SETTINGS="$demo/settings.conf" \
  "$demo/bin/CvBackup_upt"
status=$?
echo "demo: the service ended with status $status" >&2
