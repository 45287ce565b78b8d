# shellcheck shell=bash
# The scenarios of tests/systemd/run.sh, in the order they run (each leaves
# the service running unless it says otherwise).  Sourced by run.sh, which
# provides in_container, prop, wait_for, fail and the names.

main_pid() { prop "$unit" MainPID; }
now_us() { in_container cat /proc/uptime | awk '{printf "%d\n", $1 * 1000000}'; }

scenario_start_through_notify() {
  begin "start through notify"
  local out
  if ! out="$(in_container systemctl start "$unit" 2>&1)"; then fail "systemctl start: $out"; fi
  [[ "$(prop "$unit" Type)" == notify ]] || fail "the unit is not Type=notify"
  is_active "$unit" active || fail "not active after systemctl start returned"
  local exec_at ready_at
  exec_at="$(prop "$unit" ExecMainStartTimestampMonotonic)"
  ready_at="$(prop "$unit" ActiveEnterTimestampMonotonic)"
  echo "  READY=1 $(((ready_at - exec_at) / 1000)) ms after the exec"
  show_journal "$unit"
}

scenario_status() {
  begin "systemctl status"
  local out
  out="$(in_container systemctl status --no-pager -n 0 "$unit" 2>&1)" || fail "systemctl status: exit $?"
  sed 's/^/    status: /' <<<"$out"
  grep -q 'Active: active (running)' <<<"$out" || fail "status does not say active (running)"
  grep -q "$exe_dir/CvBackup_upt" <<<"$out" || fail "status shows no $exe_dir/CvBackup_upt process"
  local pid rss
  pid="$(main_pid)"
  rss="$(in_container ps -o rss= -p "$pid" | tr -d ' ')"
  echo "  resident: ${rss} KiB; MemoryMax=$(prop "$unit" MemoryMax); MemoryCurrent=$(prop "$unit" MemoryCurrent)"
  # The live status: systemd's one-line status, and /status over the socket
  # in the unit's runtime folder, for root alone.
  grep -q 'Status: "Em operação' <<<"$out" || fail "systemctl status shows no status line"
  local mode live rc=0
  mode="$(in_container stat -c '%a %U' /run/CorvaneSistemasBackup_upt 2>&1)"
  [[ "$mode" == "750 root" ]] || fail "the runtime folder is not root's with mode 0750: $mode"
  live="$(in_container "$exe_dir/CvBackup_upt" /status 2>&1)" || fail "/status: exit $?: $live"
  grep -q '^Versão: ' <<<"$live" || fail "/status printed no version: $live"
  grep -q '^Pasta monitorada (executáveis): .* - monitorada, ' <<<"$live" ||
    fail "/status shows no watched folder: $live"
  sed 's/^/    \/status: /' <<<"$live"
  in_container setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$exe_dir/CvBackup_upt" /status >/dev/null 2>&1 || rc=$?
  ((rc == 1)) || fail "/status as nobody: exit $rc, not 1 (refused)"
}

# Writes, as root with every capability, in the service's own view of the
# file system (its mount namespace): only the executable's folder takes a
# file, /tmp and /var/tmp are its own.
scenario_sandbox() {
  begin "sandbox"
  local pid dir refused=() probe=.cvb-sandbox-probe
  pid="$(main_pid)"
  for dir in / /etc /etc/systemd/system /usr /usr/local /var /var/lib /var/log /root /home /srv \
    /opt /opt/Corvane /opt/Corvane/ServidorApl "$repo_dir/S36" /run /run/lock /run/systemd \
    /run/systemd/system /dev /dev/shm; do
    if in_container nsenter -t "$pid" -m -- sh -c "echo x >'$dir/$probe'" 2>/dev/null; then
      fail "the service can write in $dir"
      in_container nsenter -t "$pid" -m -- rm -f "$dir/$probe"
    else
      refused+=("$dir")
    fi
  done
  echo "  refused: ${refused[*]}"
  for dir in /tmp /var/tmp; do
    if in_container nsenter -t "$pid" -m -- sh -c "echo x >'$dir/$probe'" 2>/dev/null &&
      ! in_container test -e "$dir/$probe"; then
      echo "  $dir: the service's own (not seen by the rest of the system)"
    else
      fail "$dir is not private to the service"
    fi
  done
  if in_container nsenter -t "$pid" -m -- sh -c "echo x >'$exe_dir/$probe'"; then
    echo "  $exe_dir: writable (the activity log)"
    in_container rm -f "$exe_dir/$probe"
  else
    fail "the service cannot write in its own folder $exe_dir"
  fi
}

scenario_sigkill() {
  begin "SIGKILL"
  local old new t0 t1
  old="$(main_pid)"
  t0="$(now_us)"
  in_container systemctl kill -s KILL "$unit"
  restarted() {
    new="$(main_pid)"
    [[ "$new" != 0 && "$new" != "$old" ]] && is_active "$unit" active
  }
  if wait_for $((restart_sec + 20)) restarted; then
    t1="$(prop "$unit" ExecMainStartTimestampMonotonic)"
    local ms=$(((t1 - t0) / 1000))
    echo "  restarted as pid $new ${ms} ms after the kill (RestartSec=$restart_sec s here)"
    ((ms >= restart_sec * 1000 - 100)) || fail "restarted after $ms ms, before RestartSec"
  else
    fail "not restarted within RestartSec + 20 s"
  fi
  show_journal "$unit"
}

scenario_failed_start() {
  begin "failed start (configuration missing)"
  local ini=/opt/Corvane/ServidorApl/CVNCliente.ini out restarts
  in_container systemctl stop "$unit"
  in_container mv "$ini" "$ini.away"
  restarts="$(prop "$unit" NRestarts)"
  if out="$(in_container systemctl start "$unit" 2>&1)"; then
    fail "systemctl start succeeded without the configuration file"
  fi
  echo "  systemctl start: $out"
  # Restart=on-failure: systemd tries again after RestartSec.
  if ! wait_for $((restart_sec + 20)) eval '(( $(prop "$unit" NRestarts) > restarts ))'; then
    fail "not tried again after RestartSec"
  fi
  in_container journalctl --no-pager -u "$unit" --since "$journal_since" | grep -q CVNCliente ||
    fail "the journal does not name the missing configuration file"
  in_container mv "$ini.away" "$ini"
  wait_for $((restart_sec + 20)) is_active "$unit" active ||
    fail "not running again once the configuration file is back"
  show_journal "$unit"
}

# The executable's folder writable by others: the start is refused.
scenario_folder_writable_by_others() {
  begin "executable's folder writable by others"
  local out
  in_container systemctl stop "$unit"
  in_container chmod o+w "$exe_dir"
  if out="$(in_container systemctl start "$unit" 2>&1)"; then
    fail "started with $exe_dir writable by others"
  fi
  in_container chmod o-w "$exe_dir"
  in_container journalctl --no-pager -u "$unit" --since "$journal_since" | grep -q "$exe_dir" ||
    fail "the journal does not name the folder"
  wait_for $((restart_sec + 20)) is_active "$unit" active ||
    fail "not running again once the folder is mended"
  show_journal "$unit"
}

# The default tool, systemctl, starts and stops the stand-in units: the
# watchdog starts the backup unit when it is gone, and a file dropped in the
# watched folder has the backup unit stopped (between tasks: the backup
# database's question fails here, which answers "no task") and started again.
scenario_sibling_units() {
  begin "sibling units: watchdog and the road of an update"
  local starts before_pid waits
  starts="$(log_count 'Iniciando serviço do CvBackup')"
  in_container systemctl stop "$backup_unit"
  if wait_for 20 is_active "$backup_unit" active; then
    echo "  watchdog: $backup_unit started again (pid $(prop "$backup_unit" MainPID))"
  else
    fail "the watchdog did not start $backup_unit"
  fi
  ((${starts:-0} < $(log_count 'Iniciando serviço do CvBackup'))) ||
    fail "no 'Iniciando serviço do CvBackup' in the activity log"

  before_pid="$(prop "$backup_unit" MainPID)"
  waits="$(log_count 'Aguardando término de tarefa antes parar serviço do CvBackup')"
  in_container sh -c "echo update >'$repo_dir/S36/CvBackup.exe.novo'"
  new_backup_pid() {
    local p
    p="$(prop "$backup_unit" MainPID)"
    [[ "$p" != 0 && "$p" != "$before_pid" ]] && is_active "$backup_unit" active
  }
  if wait_for 40 new_backup_pid; then
    echo "  update: $backup_unit stopped and started again (pid $before_pid -> $(prop "$backup_unit" MainPID))"
  else
    fail "the update did not stop and start $backup_unit"
  fi
  ((${waits:-0} < $(log_count 'Aguardando término de tarefa antes parar serviço do CvBackup'))) ||
    fail "no 'Aguardando término...' line before the stop"
  show_journal "$backup_unit"
  in_container grep -a -E 'Iniciando|Aguardando|Folder' "$activity_log" | tail -n 4 |
    sed 's/^/    activity log: /'
}

scenario_stop() {
  begin "stop"
  local cg out pid
  cg="$(prop "$unit" ControlGroup)"
  # The footprint after a while of work (client libraries loaded, probes and
  # polls done), against the unit's memory cap.
  sleep 3
  pid="$(main_pid)"
  echo "  before the stop: $(in_container grep -E '^Vm(RSS|HWM)' "/proc/$pid/status" | tr -s ' \t' ' ' | tr '\n' ' ')(MemoryMax=$(prop "$unit" MemoryMax))"
  in_container systemctl stop "$unit"
  is_active "$unit" inactive || fail "not inactive after stop"
  [[ "$(prop "$unit" Result)" == success ]] || fail "Result=$(prop "$unit" Result)"
  out="$(in_container sh -c "cat /sys/fs/cgroup$cg/cgroup.procs /sys/fs/cgroup/unified$cg/cgroup.procs /sys/fs/cgroup/systemd$cg/cgroup.procs 2>/dev/null" || true)"
  [[ -z "$out" ]] || fail "processes left in $cg: $out"
  if in_container pgrep -f "$exe_dir/CvBackup_upt" >/dev/null; then fail "a CvBackup_upt process is left"; fi
  echo "  inactive, Result=$(prop "$unit" Result), nothing left in $cg"
  local rc=0
  in_container "$exe_dir/CvBackup_upt" /status >/dev/null 2>&1 || rc=$?
  ((rc == 3)) || fail "/status of the stopped service: exit $rc, not 3"
  show_journal "$unit"
  in_container systemctl start "$unit"
}

# The service stopped during a nightly restart, between the stop and the
# start of the application server: it issues the start it owes, and the
# application server's unit runs afterwards.  The service's wall clock starts
# just before midnight (libfaketime, in a drop-in of this scenario only).
scenario_nightly_stop() {
  begin "stop during a nightly restart"
  local dropin
  dropin="$(container_path "/etc/systemd/system/$unit.service.d/faketime.conf")"
  in_container systemctl stop "$unit"
  # The service's own time scale: a scaled second can pass between two looks
  # of the nightly thread on a busy machine, and midnight with it.  The stop
  # lands early in the pause of 60 s.  Only the wall clock is faked: the
  # service's waits are on the monotonic clock, whose absolute deadlines
  # libfaketime does not translate for pthread_cond_clockwait (a faked
  # monotonic clock would leave every such wait waiting for good).
  write_settings 1
  printf '[Service]\nEnvironment=LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1 "FAKETIME=@%s 23:59:58" FAKETIME_DONT_FAKE_MONOTONIC=1\n' \
    "$(in_container date +%F)" >"$dropin"
  in_container systemctl daemon-reload
  in_container systemctl start "$app_unit"
  local round ok=0 rounds=3 app_before
  for ((round = 1; round <= rounds; round++)); do
    app_before="$(prop "$app_unit" MainPID)"
    in_container systemctl start "$unit"
    if ! wait_for 30 is_active "$app_unit" inactive; then
      fail "round $round: no nightly stop of $app_unit"
      break
    fi
    in_container systemctl stop "$unit"
    if wait_for 15 is_active "$app_unit" active; then
      ok=$((ok + 1))
      echo "  round $round: $app_unit running again (pid $app_before -> $(prop "$app_unit" MainPID))"
    else
      fail "round $round: $app_unit stayed stopped after the service's stop"
      in_container systemctl start "$app_unit"
    fi
  done
  echo "  $ok of $rounds rounds: the application server ran afterwards"
  # Each start came from the stop: no attempt reached its own start.
  echo "  activity log: $(log_count 'Parando SrvApl') nightly stop lines, $(log_count 'Reiniciando SrvApl') start lines"
  (($(log_count 'Parando SrvApl') >= rounds)) || fail "fewer nightly stop lines than rounds"
  (($(log_count 'Reiniciando SrvApl') == 0)) || fail "an attempt reached its start: the stop came too late"
  show_journal "$unit" "$app_unit"
  rm -f "$dropin"
  write_settings "$time_scale"
  in_container systemctl daemon-reload
  in_container systemctl start "$unit"
}

scenario_security() {
  begin "systemd-analyze security"
  in_container systemd-analyze security --no-pager "$unit" | tail -n 1 | sed 's/^/  /'
  echo "  installed RestartSec: $restart_delay_installed"
}

run_scenarios() {
  scenario_start_through_notify
  scenario_status
  scenario_sandbox
  scenario_sigkill
  scenario_failed_start
  scenario_folder_writable_by_others
  scenario_sibling_units
  scenario_nightly_stop
  scenario_stop
  scenario_security
}
