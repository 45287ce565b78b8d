#!/usr/bin/env bash
# A stand-in for the service-control tool: `service-control.sh stop|start SERVICE`.
# It stops and starts the stand-in sibling services of a sandbox, whose folder
# is this script's own folder (bin/ holds CvBackup.exe and CvClienteServidor.exe),
# and records every command it receives in service-control.log.
set -u
sandbox="$(cd "$(dirname "$0")" && pwd)"
action="${1:-}"
service="${2:-}"
# One command at a time, as a service manager does: commands given back to
# back must not overlap (a stop removing the pid file of a start).
mkdir -p "$sandbox/run"
exec 9>"$sandbox/run/.lock"
flock 9
printf '%s %s\n' "$action" "$service" >>"$sandbox/service-control.log"

case "$service" in
  CorvaneSistemasBackup) image="CvBackup.exe" ;;
  CorvaneSistemasClientServer) image="CvClienteServidor.exe" ;;
  *) echo "service-control: unknown service $service" >&2; exit 1 ;;
esac
pidfile="$sandbox/run/$service.pid"
mkdir -p "$sandbox/run"

running_pid() {
  local pid
  pid="$(cat "$pidfile" 2>/dev/null)" || return 1
  [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null &&
    [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == "$sandbox/bin/$image" ]] && echo "$pid"
}

case "$action" in
  stop)
    if pid="$(running_pid)"; then
      # A service takes a moment to stop, as a real one does.
      sleep "${CVB_STANDIN_STOP_DELAY:-0.2}"
      kill -TERM "$pid" 2>/dev/null
    fi
    rm -f "$pidfile"
    ;;
  start)
    if ! running_pid >/dev/null; then
      setsid "$sandbox/bin/$image" </dev/null >/dev/null 2>&1 9>&- &
      echo $! >"$pidfile"
    fi
    ;;
  *) echo "service-control: unknown action $action" >&2; exit 1 ;;
esac
