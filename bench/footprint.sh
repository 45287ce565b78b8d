#!/usr/bin/env bash
# The service's idle footprint beside its floor, in the same run, in the state
# users run it in: after it has asked both databases for real.
#
#   bench/footprint.sh [PATH/TO/CvBackup_upt]     (default: build/release)
#   CVB_FOOTPRINT_SECONDS=60                      how long both stay idle
#
# Runs the real service in a sandbox (the stand-in backup service runs) and a
# file lands in a watched folder as it starts: a minute later the change
# handler asks the backup database (one probe) and stops the backup service,
# which the watchdog starts again; two minutes after the start the request
# poll asks the central database (one poll: connect, select, disconnect).
# With the test servers' environment set (scripts/firebird_server.sh and
# scripts/mariadb_server.sh start: CVB_FB_*, CVB_MYSQL_*) both questions go to
# them; otherwise they fail, which the output notes.  Beside it runs the floor
# (bench/footprint_floor.c): a bare C program that asks the same two questions
# once through the same two client libraries and then sleeps in a 1 s loop.
# Once the poll has happened (the MySQL client library is mapped into the
# service), both stay idle for the given time: the idle window.  At its end it prints, for each, the resident memory (VmRSS, VmHWM,
# RssAnon from /proc/PID/status, Pss from /proc/PID/smaps_rollup), the run
# time in the idle window and, for the record, the totals since each started
# (utime+stime from /proc/PID/stat, and the living threads' run time), the
# ratios service/floor, and the goals' verdicts:
#   resident memory (VmRSS) at most 1.1 times the floor's;
#   CPU time within 2 times the floor, judged on the run time in the idle
#     window.
# Run time is the threads' sum_exec_runtime from /proc/PID/task/*/schedstat, in
# nanoseconds: utime+stime comes in ticks of 10 ms, coarser than the floor's
# whole use of a minute.  The window's run time of a process is, per thread,
# the end sample less the start sample (a thread born in the window counts
# whole); a thread that ended inside the window takes its run time with it,
# which the output notes.  The window holds the watchdog's ticks every 60 s
# (the interval after the change's stop) and the nightly thread's pass every
# second, but no tick of the two-minute request poll.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exe="${1:-$root/build/release/CvBackup_upt}"
seconds="${CVB_FOOTPRINT_SECONDS:-60}"
build_dir="$(dirname "$exe")"
standin="$build_dir/standin_service"
[[ -x "$exe" ]] || { echo "footprint: no executable at $exe (build it first)" >&2; exit 1; }
[[ -x "$standin" ]] || { echo "footprint: no $standin (build target standin_service)" >&2; exit 1; }

box="$(mktemp -d "${TMPDIR:-/tmp}/cvb-footprint.XXXXXX")"
pids=()
cleanup() {
  local pid i
  # SIGTERM, then SIGKILL for whatever is still there after 5 s: the Firebird
  # client library can leave a process that does not end on SIGTERM, and the
  # run holds the test servers' lock until it has ended.
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for ((i = 0; i < 50; i++)); do
    local left=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && left=1; done
    ((left)) || break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # The stand-ins the service-control tool started, whichever pids they have now.
  for pid in /proc/[0-9]*; do
    [[ "$(readlink "$pid/exe" 2>/dev/null)" == "$box/bin/"* ]] && kill -TERM "${pid#/proc/}" 2>/dev/null || true
  done
  rm -rf "$box"
}
trap cleanup EXIT

# The sandbox: the program-files folder with its CVNCliente.ini, the two
# (empty) repository folders, the stand-in services and the control tool.
mkdir -p "$box/opt/Corvane/ServidorApl" "$box/repo/S36" "$box/repo/SCRIPTS/S36" "$box/bin" \
  "$box/service"
cp "$standin" "$box/bin/CvBackup.exe"
cp "$standin" "$box/bin/CvClienteServidor.exe"
cp "$root/scripts/demo/service-control.sh" "$box/service-control.sh"
cp "$exe" "$box/service/CvBackup_upt"
cc -O2 -o "$box/floor" "$root/bench/footprint_floor.c" -I/usr/include/mariadb -lfbclient -lmariadb

notes=()
fb_connection="127.0.0.1/3050:/nonexistent/backup.fdb"
if [[ -n "${CVB_FB_CONNECTION:-}" ]]; then
  fb_connection="$CVB_FB_CONNECTION"
else
  notes+=("no Firebird test server (CVB_FB_*): the backup database setting points nowhere, both questions to it fail")
fi
printf 'ENT_CODIGO=1\r\nIP_HTTP=FOOTPRINT\r\n36=%s\r\nREPOSITORIO=%s\r\n' "$fb_connection" "$box/repo" \
  >"$box/opt/Corvane/ServidorApl/CVNCliente.ini"
{
  echo "ProgramFilesDir=$box/opt"
  echo "ServiceControlTool=$box/service-control.sh"
  echo "Usuario_BD_Backup=${CVB_FB_USER:-SYSDBA}"
  [[ -n "${CVB_FB_PASSWORD:-}" ]] && echo "Senha_BD_Backup=$CVB_FB_PASSWORD"
  if [[ -n "${CVB_MYSQL_HOST:-}" ]]; then
    echo "Servidor_BD_MySql=$CVB_MYSQL_HOST"
    echo "Usuario_BD_MySql=$CVB_MYSQL_USER"
    echo "Senha_BD_MySql=$CVB_MYSQL_PASSWORD"
  fi
} >"$box/settings.conf"
chmod 600 "$box/settings.conf"
if [[ -z "${CVB_MYSQL_HOST:-}" ]]; then
  notes+=("no MariaDB test server (CVB_MYSQL_*): both questions to the central database fail to connect")
fi

# The backup stand-in runs, as the watchdog expects.
"$box/service-control.sh" start CorvaneSistemasBackup

CVB_FLOOR_FB="$fb_connection" CVB_FLOOR_FB_USER="${CVB_FB_USER:-SYSDBA}" \
  CVB_FLOOR_FB_PASSWORD="${CVB_FB_PASSWORD:-}" CVB_FLOOR_MY_HOST="${CVB_MYSQL_HOST:-127.0.0.1}" \
  CVB_FLOOR_MY_PORT=45392 CVB_FLOOR_MY_USER="${CVB_MYSQL_USER:-}" \
  CVB_FLOOR_MY_PASSWORD="${CVB_MYSQL_PASSWORD:-}" "$box/floor" >"$box/floor.out" 2>&1 &
floor_pid=$!
pids+=("$floor_pid")
env -u NOTIFY_SOCKET CVBACKUP_UPT_SETTINGS="$box/settings.conf" "$box/service/CvBackup_upt" \
  >"$box/service.out" 2>&1 &
service_pid=$!
pids+=("$service_pid")

status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
# utime + stime, in clock ticks (fields 14 and 15; the name in field 2 has no blanks here).
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# "TID NANOSECONDS" for each living thread: its run time so far.
run_ns_by_thread() {
  local t ns rest
  for t in /proc/"$1"/task/*; do
    read -r ns rest <"$t/schedstat" 2>/dev/null && echo "${t##*/} $ns"
  done
  return 0
}
# Run time of the living threads in microseconds.
sum_us() { awk '{s += $2} END {printf "%d", s / 1000}'; }
# The run time between two samples in microseconds, and how many threads of
# the first sample are gone from the second.
window_us() {
  awk 'FNR == NR {before[$1] = $2; next}
    {s += $2 - ($1 in before ? before[$1] : 0); seen[$1] = 1}
    END {for (t in before) if (!(t in seen)) gone++; printf "%d %d\n", s / 1000, gone}' "$1" "$2"
}
alive() {
  kill -0 "$service_pid" 2>/dev/null && return 0
  echo "footprint: the service ended early:" >&2
  cat "$box/service.out" >&2
  exit 1
}

# Start-up: the configuration read ends the start handler; the folder watches
# start at the first tick of the start-up timer, 3 s later.  A file then
# lands in the executables folder: its change asks the backup database a
# minute later; the request poll asks the central database 123 s after the
# start.  The idle window begins a few seconds after that.
log="$box/service/LOG_CvBackup_upt.txt"
started_at=$SECONDS
until grep -qs "Coletando informa" "$log"; do
  alive
  ((SECONDS - started_at < 60)) || { echo "footprint: the service did not start within 60 s" >&2; exit 1; }
  sleep 0.2
done
startup_s=$((SECONDS - started_at))
sleep 5
echo "new version" >"$box/staging" && mv "$box/staging" "$box/repo/S36/CvBackup.exe"
echo "footprint: waiting for the probe (a minute) and the first poll (two minutes)" >&2
# The poll writes nothing when it finds no request: its first connection shows
# as the MySQL client library mapped into the service (or as a line when it
# fails to connect).
polled() {
  grep -qs "Falha de conex" "$log" || grep -qs "libmariadb\|libmysqlclient" "/proc/$service_pid/maps"
}
until grep -qs "Aguardando" "$log" && polled; do
  alive
  ((SECONDS - started_at < 400)) || { echo "footprint: no probe and poll within 400 s" >&2; exit 1; }
  sleep 1
done
sleep 5  # the poll's select and disconnect
settle=$((SECONDS - started_at))
grep -qs "ready" "$box/floor.out" || notes+=("the floor had not asked both databases yet")
grep -qs "failed" "$box/floor.out" && notes+=("floor: $(tr '\n' ' ' <"$box/floor.out")")
grep -qs "GetBKPemAndamento" "$log" && notes+=("the service's probe failed: $(grep GetBKPemAndamento "$log" | tail -n 1)")
grep -qs "Falha de conex" "$log" && notes+=("the service's poll failed to connect")
alive
run_ns_by_thread "$service_pid" >"$box/service.before"
run_ns_by_thread "$floor_pid" >"$box/floor.before"
startup_us_service="$(sum_us <"$box/service.before")"
log_lines_before="$(wc -l <"$log")"

echo "footprint: service pid $service_pid and floor pid $floor_pid idle for $seconds s" >&2
sleep "$seconds"
alive
run_ns_by_thread "$service_pid" >"$box/service.after"
run_ns_by_thread "$floor_pid" >"$box/floor.after"

tick_hz="$(getconf CLK_TCK)"
declare -A rss hwm anon pss ticks us idle_us gone
for who in service floor; do
  pid_var="${who}_pid"
  pid="${!pid_var}"
  rss[$who]="$(status_kb "$pid" VmRSS)"
  hwm[$who]="$(status_kb "$pid" VmHWM)"
  anon[$who]="$(status_kb "$pid" RssAnon)"
  pss[$who]="$(awk '$1 == "Pss:" {print $2}' "/proc/$pid/smaps_rollup")"
  ticks[$who]="$(cpu_ticks "$pid")"
  us[$who]="$(sum_us <"$box/$who.after")"
  read -r "idle_us[$who]" "gone[$who]" < <(window_us "$box/$who.before" "$box/$who.after")
done
libs="$(grep -oE 'lib(fbclient|mariadb|mysqlclient|crypto|ssl|gnutls)[^ ]*\.so[.0-9]*' "/proc/$service_pid/maps" | sort -u | tr '\n' ' ')"
# Where the service's resident memory lies: the largest mappings, summed per file.
top_maps_of() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / {name = (NF >= 6 ? $6 : "[anon]")}
    /^Rss:/ {rss[name] += $2} END {for (n in rss) printf "%8d KiB  %s\n", rss[n], n}' \
    "/proc/$1/smaps" | sort -rn | head -n 10
}
top_maps="$(top_maps_of "$service_pid")"
floor_maps="$(top_maps_of "$floor_pid")"
# Each thread's run time in the idle window and wake-ups since it started
# (voluntary context switches): a busy loop shows as a thread with much of
# either.
threads="$(for t in /proc/"$service_pid"/task/*; do
  tid="${t##*/}"
  after="$(awk -v t="$tid" '$1 == t {print $2}' "$box/service.after")"
  before="$(awk -v t="$tid" '$1 == t {print $2}' "$box/service.before")"
  [[ -n "$after" ]] || continue
  printf '  thread %-7s %-16s idle run time %7d us  wake-ups %s\n' "$tid" "$(cat "$t/comm")" \
    "$(((after - ${before:-0}) / 1000))" "$(awk '$1 == "voluntary_ctxt_switches:" {print $2}' "$t/status")"
done)"
floor_wakeups="$(awk '$1 == "voluntary_ctxt_switches:" {print $2}' "/proc/$floor_pid/status")"
log_lines="$(($(wc -l <"$log") - log_lines_before))"

printf '\n%-10s %10s %10s %12s %9s %15s %15s %16s\n' "process" "VmRSS KiB" "VmHWM KiB" "RssAnon KiB" \
  "Pss KiB" "idle run us" "total run us" "total utime+stime ms"
for who in service floor; do
  printf '%-10s %10s %10s %12s %9s %15s %15s %16s\n' "$who" "${rss[$who]}" "${hwm[$who]}" \
    "${anon[$who]}" "${pss[$who]}" "${idle_us[$who]}" "${us[$who]}" "$((ticks[$who] * 1000 / tick_hz))"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}'; }
printf '%-10s %10s %10s %12s %9s %15s\n' "ratio" "$(ratio "${rss[service]}" "${rss[floor]}")" \
  "$(ratio "${hwm[service]}" "${hwm[floor]}")" "$(ratio "${anon[service]}" "${anon[floor]}")" \
  "$(ratio "${pss[service]}" "${pss[floor]}")" "$(ratio "${idle_us[service]}" "${idle_us[floor]}")"
echo
echo "largest resident mappings of the service:"
echo "$top_maps"
echo "largest resident mappings of the floor:"
echo "$floor_maps"
echo "threads of the service:"
echo "$threads"
echo "  (the floor woke up $floor_wakeups times)"
echo "start-up: the configuration was read $startup_s s after the start; the idle window began $settle s after the start (after one probe and one poll), when the service had run $startup_us_service us"
echo "idle window: $seconds s; client libraries mapped in the service: ${libs:-none}"
echo "activity log lines written in the idle window: $log_lines"
for who in service floor; do
  ((gone[$who] == 0)) ||
    notes+=("${gone[$who]} thread(s) of the $who ended in the idle window: their run time there is missing")
done
echo "activity log:"
sed 's/^/  /' "$log"
for n in "${notes[@]}"; do echo "note: $n"; done

verdict=0
mem="VmRSS ${rss[service]} KiB vs floor ${rss[floor]} KiB"
if ((rss[service] * 10 <= rss[floor] * 11)); then
  echo "goal resident memory <= 1.1 x floor: MET ($mem)"
else
  echo "goal resident memory <= 1.1 x floor: NOT MET ($mem)"
  verdict=1
fi
cpu="run time in the $seconds s idle window ${idle_us[service]} us vs floor ${idle_us[floor]} us"
if ((idle_us[service] <= 2 * idle_us[floor])); then
  echo "goal CPU time <= 2 x floor: MET ($cpu)"
else
  echo "goal CPU time <= 2 x floor: NOT MET ($cpu)"
  verdict=1
fi
exit "$verdict"
