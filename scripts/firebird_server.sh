#!/usr/bin/env bash
# The Firebird 3 server of the tests, started by hand (no systemd, no init
# script) from Debian's firebird3.0-server binary.
#
#   firebird_server.sh start   starts a private server on 127.0.0.1 and prints,
#                              on stdout and nothing else, the `export NAME=value`
#                              lines the tests read (CVB_FB_HOST, CVB_FB_PORT,
#                              CVB_FB_DATABASE, CVB_FB_USER, CVB_FB_PASSWORD,
#                              CVB_FB_CONNECTION)
#   firebird_server.sh stop    stops the server that `start` started (its pid file)
#   firebird_server.sh restart starts the same server again after a stop (or
#                              stops and starts it), with its port, password and
#                              databases kept: the tests use it for a backup
#                              database that goes away for a while
#
#   With --legacy after the command (start --legacy, stop --legacy, ...): a
#   second, separate server that knows only Firebird's legacy login
#   (AuthServer = Legacy_Auth, its SYSDBA a legacy user, wire encryption
#   allowed but not required), as a Firebird 2.5 server or a 3.x server with
#   legacy users is; in $CVB_TEST_RUN_DIR/firebird-legacy, with the same
#   variables named CVB_FB_LEGACY_* (CVB_FB_LEGACY_CONNECTION, ...).
#
# The server is private in every respect, so that it works beside a Firebird
# server that already runs on the machine: its own root folder (firebird.conf,
# databases.conf, plugins.conf, read through $FIREBIRD), its own lock folder
# ($FIREBIRD_LOCK), its own security database with a random SYSDBA password,
# and a free port of its own.  Everything lives in $CVB_FB_DIR, by default
# $CVB_TEST_RUN_DIR/firebird (build/test-run/firebird without CVB_TEST_RUN_DIR),
# which `start` makes afresh.
# Diagnostics go to stderr; the server's own output to server.log there.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=lib/detach.sh
source "$root/scripts/lib/detach.sh"
run_dir="${CVB_TEST_RUN_DIR:-$root/build/test-run}"
legacy=0
[[ "${2:-}" == "--legacy" ]] && legacy=1
if ((legacy)); then
  dir="${CVB_FB_LEGACY_DIR:-$run_dir/firebird-legacy}"
  env_prefix=CVB_FB_LEGACY_
  user_plugin=Legacy_UserManager
else
  dir="${CVB_FB_DIR:-$run_dir/firebird}"
  env_prefix=CVB_FB_
  user_plugin=Srp
fi
pid_file="$dir/firebird.pid"
server_bin=/usr/sbin/firebird
isql=/usr/bin/isql-fb
msg_file=/usr/lib/x86_64-linux-gnu/firebird/3.0/firebird.msg
system_plugins_conf=/etc/firebird/3.0/plugins.conf
legacy_security_sql=/usr/share/firebird/3.0/security.sql

say() { echo "firebird_server: $*" >&2; }
die() {
  say "$*"
  exit 1
}

# True when `pid` is alive and runs the Firebird server binary, so that a
# stale pid file never makes us signal somebody else's process.
is_our_server() {
  local pid="$1" exe
  [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null || return 1
  exe="$(readlink "/proc/$pid/exe" 2>/dev/null || true)"
  [[ "${exe% (deleted)}" == "$server_bin" ]]
}

stop_server() {
  [[ -f "$pid_file" ]] || return 0
  local pid
  pid="$(cat "$pid_file")"
  if is_our_server "$pid"; then
    # The server begins its shutdown on SIGTERM but its listener can stay
    # in its poll for a long time afterwards; a test server holds nothing
    # that needs more than a few seconds, so it is killed after that.
    kill -TERM "$pid" 2>/dev/null || true
    local i
    for ((i = 0; i < 30; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
      for ((i = 0; i < 50; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
    fi
    say "stopped the server (pid $pid)"
  fi
  rm -f "$pid_file"
}

# Local TCP ports in use, in decimal, from the kernel's tables.
used_ports() {
  local f _ local_address _rest
  for f in /proc/net/tcp /proc/net/tcp6; do
    [[ -r "$f" ]] || continue
    while read -r _ local_address _rest; do
      [[ "$local_address" == *:* ]] || continue
      echo $((16#${local_address##*:}))
    done <"$f"
  done
}

pick_port() {
  local used candidate i
  used=" $(used_ports | sort -un | tr '\n' ' ') "
  for ((i = 0; i < 200; i++)); do
    candidate=$((30000 + RANDOM % 30000))
    [[ "$used" == *" $candidate "* ]] || {
      echo "$candidate"
      return 0
    }
  done
  return 1
}

random_password() {
  # Nine lower-case letters, the form the backup databases use.
  local pw=""
  while ((${#pw} < 9)); do
    pw="$(head -c 512 /dev/urandom | LC_ALL=C tr -dc 'a-z' | cut -c1-9)"
  done
  echo "$pw"
}

# Runs isql-fb embedded (no server) against the private root folder.
isql_embedded() {
  FIREBIRD="$dir" FIREBIRD_LOCK="$dir/lock" FIREBIRD_MSG="$dir" ISC_USER=SYSDBA \
    "$isql" -q -bail "$@"
}

write_config() {
  local port="$1"
  cat >"$dir/firebird.conf" <<EOF
# Private test server: loopback only, its own port and security database.
RemoteBindAddress = 127.0.0.1
RemoteServicePort = $port
SecurityDatabase = $dir/security3.fdb
ServerMode = Super
DatabaseAccess = Full
EOF
  if ((legacy)); then
    cat >>"$dir/firebird.conf" <<EOF
# Legacy logins only, as a Firebird 2.5 server: no SRP, so no key for wire
# encryption either.
AuthServer = Legacy_Auth
UserManager = Legacy_UserManager
WireCrypt = Enabled
EOF
  fi
}

# Starts the server of $dir on `port` and waits until it answers.
launch_server() {
  local port="$1" password="$2" database="$3" pid i
  write_config "$port"
  FIREBIRD="$dir" FIREBIRD_LOCK="$dir/lock" FIREBIRD_MSG="$dir" \
    exec_detached "$server_bin" </dev/null >>"$dir/server.log" 2>&1 &
  pid=$!
  echo "$pid" >"$pid_file"
  for ((i = 0; i < 150; i++)); do
    kill -0 "$pid" 2>/dev/null || return 1
    if echo "SELECT 1 FROM RDB\$DATABASE;" |
      ISC_USER=SYSDBA ISC_PASSWORD="$password" "$isql" -q "127.0.0.1/$port:$database" \
        >/dev/null 2>>"$dir/probe.log"; then
      say "server pid $pid listening on 127.0.0.1:$port, database $database"
      return 0
    fi
    sleep 0.2
  done
  return 1
}

print_env() {
  local name
  for name in HOST PORT DATABASE USER PASSWORD CONNECTION DIR SCRIPT; do
    printf 'export %s%s=%q\n' "$env_prefix" "$name" "$(sed -n "s/^CVB_FB_$name=//p" "$dir/env")"
  done
}

restart_server() {
  [[ -f "$dir/env" ]] || die "no server was started in $dir"
  stop_server
  local port password database
  port="$(sed -n 's/^CVB_FB_PORT=//p' "$dir/env")"
  password="$(sed -n 's/^CVB_FB_PASSWORD=//p' "$dir/env")"
  database="$(sed -n 's/^CVB_FB_DATABASE=//p' "$dir/env")"
  launch_server "$port" "$password" "$database" ||
    die "the server did not start again on port $port; see $dir/server.log"
}

start_server() {
  for tool in "$server_bin" "$isql"; do
    [[ -x "$tool" ]] || die "$tool is missing: run scripts/setup.sh (firebird3.0-server, firebird3.0-utils)"
  done
  stop_server
  rm -rf "$dir"
  mkdir -p "$dir/lock" "$dir/data"
  ln -s "$msg_file" "$dir/firebird.msg"
  if [[ -r "$system_plugins_conf" ]]; then cp "$system_plugins_conf" "$dir/plugins.conf"; else : >"$dir/plugins.conf"; fi
  : >"$dir/databases.conf"

  local password database port attempt
  password="$(random_password)"
  database="$dir/data/backup.fdb"
  write_config 3050

  # The security database and its SYSDBA, made embedded before the server
  # runs (the server then opens the files itself).  Both databases linger
  # open in the server between attachments, as a busy production database
  # stays open, so that the probe's own cost is what the tests and the
  # benchmark see.
  # A legacy server keeps its users in the legacy table, which Firebird's own
  # script makes (without its SYSDBA of the well-known password).
  local legacy_schema=""
  if ((legacy)); then
    [[ -r "$legacy_security_sql" ]] || die "$legacy_security_sql is missing (firebird3.0-server)"
    legacy_schema="$(sed '/Needed record/,$d' "$legacy_security_sql")"
  fi
  isql_embedded >&2 <<EOF || die "could not create the security database"
CREATE DATABASE '$dir/security3.fdb';
$legacy_schema
CREATE USER SYSDBA PASSWORD '$password' USING PLUGIN $user_plugin;
ALTER DATABASE SET LINGER TO 60;
COMMIT;
EOF
  isql_embedded >&2 <<EOF || die "could not create the test database"
CREATE DATABASE '$database' DEFAULT CHARACTER SET UTF8;
CREATE TABLE CONFIGURACOES (TAREFA_EM_ANDAMENTO CHAR(1));
ALTER DATABASE SET LINGER TO 60;
COMMIT;
INSERT INTO CONFIGURACOES (TAREFA_EM_ANDAMENTO) VALUES ('N');
COMMIT;
EOF

  # A port picked as free can be taken by somebody else before the server
  # binds it: then the server ends at once, and another port is tried.
  for ((attempt = 1; attempt <= 5; attempt++)); do
    port="$(pick_port)" || die "no free TCP port found"
    if launch_server "$port" "$password" "$database"; then
      umask 077
      cat >"$dir/env" <<ENV
CVB_FB_HOST=127.0.0.1
CVB_FB_PORT=$port
CVB_FB_DATABASE=$database
CVB_FB_USER=SYSDBA
CVB_FB_PASSWORD=$password
CVB_FB_CONNECTION=127.0.0.1/$port:$database
CVB_FB_DIR=$dir
CVB_FB_SCRIPT=$root/scripts/firebird_server.sh
ENV
      print_env
      return 0
    fi
    say "server on port $port did not answer (attempt $attempt); see $dir/server.log"
    stop_server
  done
  [[ -f "$dir/server.log" ]] && tail -n 20 "$dir/server.log" >&2
  die "could not start the Firebird server"
}

case "${1:-}" in
  start) start_server ;;
  stop) stop_server ;;
  restart) restart_server ;;
  *)
    echo "usage: $0 start|stop|restart [--legacy]" >&2
    exit 2
    ;;
esac
