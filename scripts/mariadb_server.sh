#!/usr/bin/env bash
# A private MariaDB server for the tests of the central request table, on
# 127.0.0.1 port 45392, with its own data folder, socket and pid file, so that
# it runs beside any MySQL or MariaDB server the machine already has.
#
#   mariadb_server.sh start    creates a new data folder, starts the server,
#                              creates the database "backup", its request table,
#                              the report table of sql/fleet_report.sql, the
#                              console's table and account of sql/console.sql,
#                              a test account and an account with the rights
#                              of a central account; prints `export NAME=value`
#                              lines (and nothing else) on stdout
#   mariadb_server.sh restart  stops and starts the same server again, keeping
#                              its data (the tests use it to break open links)
#   mariadb_server.sh stop     stops the server that `start` started
#
# The folder is $CVB_MYSQL_DIR, by default $CVB_TEST_RUN_DIR/mariadb (and
# build/test-run/mariadb without CVB_TEST_RUN_DIR).  Diagnostics go to stderr.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=lib/detach.sh
source "$root/scripts/lib/detach.sh"
script="$root/scripts/$(basename "$0")"
port=45392
base="${CVB_TEST_RUN_DIR:-$root/build/test-run}"
dir="${CVB_MYSQL_DIR:-$base/mariadb}"
user="$(id -un)"

say() { echo "mariadb_server: $*" >&2; }
die() {
  say "$*"
  exit 1
}

# The pid of the server this folder's instance started, if it still runs.
running_pid() {
  local pid
  [[ -f "$dir/server.pid" ]] || return 1
  pid="$(cat "$dir/server.pid")"
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  kill -0 "$pid" 2>/dev/null || return 1
  # A pid can be reused: only a mariadbd counts.
  [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == */mariadbd* ]] || return 1
  echo "$pid"
}

port_taken() {
  if command -v ss >/dev/null 2>&1; then
    [[ -n "$(ss -Hltn "sport = :$port" 2>/dev/null)" ]]
  else
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null
  fi
}

sql_as_admin() {
  mariadb --no-defaults --protocol=socket --socket="$dir/mysqld.sock" -u "$user" "$@"
}

start_server() {
  if port_taken; then
    local holder=""
    command -v ss >/dev/null 2>&1 && holder="$(ss -Hltnp "sport = :$port" 2>/dev/null || true)"
    die "port $port on this machine is already in use; the test server needs it. ${holder}"
  fi
  # The server offers TLS when a certificate could be made, as a central
  # server usually does; the service's client must still not use it.
  local tls=()
  if [[ -f "$dir/tls/cert.pem" ]]; then
    tls=(--ssl-cert="$dir/tls/cert.pem" --ssl-key="$dir/tls/key.pem")
  fi
  # Started in its own session, with no terminal and no pipe of ours held
  # open, so that the caller's $(...) returns as soon as this script ends.
  exec_detached mariadbd --no-defaults \
    --user="$user" \
    --datadir="$dir/data" \
    --socket="$dir/mysqld.sock" \
    --pid-file="$dir/mysqld.pid" \
    --log-error="$dir/error.log" \
    --bind-address=127.0.0.1 --port="$port" \
    --skip-name-resolve \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --innodb-buffer-pool-size=32M --innodb-log-file-size=16M \
    --max-connections=200 \
    "${tls[@]}" \
    </dev/null >>"$dir/mariadbd.out" 2>&1 &
  local pid=$!
  echo "$pid" >"$dir/server.pid"

  local i
  for ((i = 0; i < 600; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      tail -n 20 "$dir/error.log" >&2 2>/dev/null || true
      die "mariadbd ended while starting (log: $dir/error.log)"
    fi
    if mariadb-admin --no-defaults --protocol=socket --socket="$dir/mysqld.sock" -u "$user" \
      --connect-timeout=2 ping >/dev/null 2>&1; then
      say "mariadbd $pid ready on 127.0.0.1:$port"
      return 0
    fi
    sleep 0.1
  done
  kill -TERM "$pid" 2>/dev/null || true
  die "mariadbd did not become ready within 60 s (log: $dir/error.log)"
}

stop_server() {
  local pid i
  if ! pid="$(running_pid)"; then
    say "no server of $dir is running"
    rm -f "$dir/server.pid"
    return 0
  fi
  kill -TERM "$pid"
  for ((i = 0; i < 600; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    say "mariadbd $pid did not stop within 60 s; killing it"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/server.pid"
  say "mariadbd $pid stopped"
}

print_env() {
  # shellcheck disable=SC1091
  source "$dir/env"
  local name
  for name in CVB_MYSQL_HOST CVB_MYSQL_PORT CVB_MYSQL_USER CVB_MYSQL_PASSWORD CVB_MYSQL_SOCKET \
    CVB_MYSQL_DIR CVB_MYSQL_SCRIPT CVB_MYSQL_FLEET_USER CVB_MYSQL_FLEET_PASSWORD \
    CVB_MYSQL_CONSOLE_USER CVB_MYSQL_CONSOLE_PASSWORD; do
    printf 'export %s=%q\n' "$name" "${!name}"
  done
}

cmd_start() {
  command -v mariadbd >/dev/null || die "mariadbd not found (install mariadb-server)"
  command -v mariadb-install-db >/dev/null || die "mariadb-install-db not found"
  if pid="$(running_pid)"; then
    die "a server of $dir already runs (pid $pid); run '$script stop' first"
  fi
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  # A Unix socket path is limited to 107 bytes.
  ((${#dir} < 90)) || die "folder path too long for a socket: $dir (set CVB_MYSQL_DIR)"
  rm -rf "$dir/data" "$dir/tls"
  rm -f "$dir/error.log" "$dir/mariadbd.out" "$dir/env"
  say "creating data folder $dir/data"
  mariadb-install-db --no-defaults --user="$user" --datadir="$dir/data" \
    --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 ||
    {
      tail -n 20 "$dir/install.log" >&2
      die "mariadb-install-db failed (log: $dir/install.log)"
    }

  if command -v openssl >/dev/null 2>&1; then
    mkdir -p "$dir/tls"
    openssl req -x509 -newkey rsa:2048 -nodes -days 7 -subj /CN=127.0.0.1 \
      -keyout "$dir/tls/key.pem" -out "$dir/tls/cert.pem" >"$dir/tls/openssl.log" 2>&1 ||
      say "no TLS certificate could be made; the server runs without TLS"
  else
    say "openssl not found; the server runs without TLS"
  fi

  start_server

  local test_user=cvb_test password fleet_user=cvb_fleet fleet_password
  local console_user=cvb_console console_password
  password="$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')"
  console_password="$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')"
  fleet_password="$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')"
  sql_as_admin <<SQL || die "creating the test database failed"
CREATE DATABASE backup CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE TABLE backup.bkp_solicita_reinicializacao (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  entidade_id INT NOT NULL,
  nome_servidor VARCHAR(120) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  data_solicitacao DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  solicitacao_atendida TINYINT NOT NULL DEFAULT 0
);
CREATE USER '$test_user'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT SELECT, INSERT, UPDATE, DELETE ON backup.* TO '$test_user'@'127.0.0.1';
CREATE USER '$fleet_user'@'127.0.0.1' IDENTIFIED BY '$fleet_password';
GRANT SELECT, UPDATE ON backup.bkp_solicita_reinicializacao TO '$fleet_user'@'127.0.0.1';
SQL
  # The report table and its grant as sql/fleet_report.sql gives them, for an
  # account with the rights of a central account and no more; a twin table it
  # has no right on.
  sed "s/'cvbackup_upt'@'%'/'$fleet_user'@'127.0.0.1'/" "$root/sql/fleet_report.sql" |
    sql_as_admin >&2 || die "creating the report table failed"
  sql_as_admin <<SQL || die "creating the report table's twin failed"
CREATE TABLE backup.bkp_status_sem_direito LIKE backup.bkp_status_instalacao;
SQL

  # The fleet console's table, trigger and account as sql/console.sql gives
  # them (the account on 127.0.0.1), then its password set and the account
  # unlocked as an administrator does.
  {
    sed -e "s/'cvbackup_console'@'localhost'/'$console_user'@'127.0.0.1'/" "$root/sql/console.sql"
    echo "ALTER USER '$console_user'@'127.0.0.1' IDENTIFIED BY '$console_password' ACCOUNT UNLOCK;"
  } | sql_as_admin >&2 || die "creating the console's table and account failed"

  umask 077
  cat >"$dir/env" <<ENV
CVB_MYSQL_HOST=127.0.0.1
CVB_MYSQL_PORT=$port
CVB_MYSQL_USER=$test_user
CVB_MYSQL_PASSWORD=$password
CVB_MYSQL_FLEET_USER=$fleet_user
CVB_MYSQL_FLEET_PASSWORD=$fleet_password
CVB_MYSQL_CONSOLE_USER=$console_user
CVB_MYSQL_CONSOLE_PASSWORD=$console_password
CVB_MYSQL_SOCKET=$dir/mysqld.sock
CVB_MYSQL_DIR=$dir
CVB_MYSQL_SCRIPT=$script
ENV
  print_env
}

cmd_restart() {
  [[ -f "$dir/env" ]] || die "no server was started in $dir"
  stop_server
  start_server
}

case "${1:-}" in
  start) cmd_start ;;
  stop) stop_server ;;
  restart) cmd_restart ;;
  *) die "usage: $0 start|stop|restart" ;;
esac
