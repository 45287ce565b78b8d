#!/usr/bin/env bash
# The idle footprint of the live status: the real service with its status
# server beside the same service without it, in the same run.
#
#   bench/status_footprint.sh [PATH/TO/CvBackup_upt]     (default: build/release)
#   CVB_STATUS_FOOTPRINT_SECONDS=20                     the idle window
#
# Two sandboxes, each with the stand-in backup service running and no
# database (the questions fail, as they fail alike for both).  The status
# server starts only where its socket's folder exists (as the unit's runtime
# folder): one sandbox has it, the other not.  Once both have read their
# configuration and set their watches, the one with the server is asked once
# (`/status`), and both stay idle for the window.  At its end it prints the
# resident memory of each (VmRSS, Pss), the difference, and the run time of
# the status thread (cvb-status) in the window, beside the goals:
#   resident memory with the server at most 150 KiB above the one without;
#   no CPU time in the status thread while nobody asks.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exe="${1:-$root/build/release/CvBackup_upt}"
seconds="${CVB_STATUS_FOOTPRINT_SECONDS:-20}"
standin="$(dirname "$exe")/standin_service"
[[ -x "$exe" ]] || { echo "status_footprint: no executable at $exe" >&2; exit 1; }
[[ -x "$standin" ]] || { echo "status_footprint: no $standin (build target standin_service)" >&2; exit 1; }

boxes=()
pids=()
cleanup() {
  local pid box
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for box in "${boxes[@]}"; do
    for pid in /proc/[0-9]*; do
      [[ "$(readlink "$pid/exe" 2>/dev/null)" == "$box/bin/"* ]] && kill -TERM "${pid#/proc/}" 2>/dev/null || true
    done
    rm -rf "$box"
  done
}
trap cleanup EXIT

# Makes a sandbox and starts the service in it; prints the sandbox's folder.
start() {
  local with_status="$1" box
  box="$(mktemp -d "${TMPDIR:-/tmp}/cvb-status-footprint.XXXXXX")"
  mkdir -p "$box/opt/Corvane/ServidorApl" "$box/repo/S36" "$box/repo/SCRIPTS/S36" "$box/bin" \
    "$box/service"
  ((with_status)) && mkdir -m 0750 "$box/status"
  cp "$standin" "$box/bin/CvBackup.exe"
  cp "$standin" "$box/bin/CvClienteServidor.exe"
  cp "$root/scripts/demo/service-control.sh" "$box/service-control.sh"
  cp "$exe" "$box/service/CvBackup_upt"
  printf 'ENT_CODIGO=1\r\nIP_HTTP=FOOTPRINT\r\n36=127.0.0.1/3050:/nonexistent/backup.fdb\r\nREPOSITORIO=%s\r\n' \
    "$box/repo" >"$box/opt/Corvane/ServidorApl/CVNCliente.ini"
  printf 'ProgramFilesDir=%s\nServiceControlTool=%s\n' "$box/opt" "$box/service-control.sh" \
    >"$box/settings.conf"
  chmod 600 "$box/settings.conf"
  "$box/service-control.sh" start CorvaneSistemasBackup >/dev/null
  echo "$box"
}

with_box="$(start 1)"
boxes+=("$with_box")
without_box="$(start 0)"
boxes+=("$without_box")
for box in "$with_box" "$without_box"; do
  env -u NOTIFY_SOCKET CVBACKUP_UPT_SETTINGS="$box/settings.conf" \
    CVBACKUP_UPT_STATUS_SOCKET="$box/status/status.sock" "$box/service/CvBackup_upt" \
    >"$box/service.out" 2>&1 &
  pids+=("$!")
done
with_pid="${pids[0]}"
without_pid="${pids[1]}"

for box in "$with_box" "$without_box"; do
  for ((i = 0; i < 300; i++)); do
    grep -qs "Coletando informa" "$box/service/LOG_CvBackup_upt.txt" && break
    sleep 0.2
  done
done
sleep 5  # the watches start 3 s after the start
CVBACKUP_UPT_STATUS_SOCKET="$with_box/status/status.sock" "$exe" /status >"$with_box/status.out" ||
  { echo "status_footprint: /status failed" >&2; exit 1; }
sleep 1

status_tid() {
  local t
  for t in /proc/"$1"/task/*; do
    [[ "$(cat "$t/comm")" == "cvb-status" ]] && { echo "${t##*/}"; return; }
  done
}
tid="$(status_tid "$with_pid")"
[[ -n "$tid" ]] || { echo "status_footprint: no cvb-status thread in the service" >&2; exit 1; }
[[ -z "$(status_tid "$without_pid")" ]] || { echo "status_footprint: a status thread without its folder" >&2; exit 1; }
run_ns() { awk '{print $1}' "/proc/$with_pid/task/$tid/schedstat"; }
wakeups() { awk '$1 == "voluntary_ctxt_switches:" {print $2}' "/proc/$with_pid/task/$tid/status"; }
before_ns="$(run_ns)"
before_wakeups="$(wakeups)"
echo "status_footprint: both idle for $seconds s" >&2
sleep "$seconds"
after_ns="$(run_ns)"
after_wakeups="$(wakeups)"

kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
pss() { awk '$1 == "Pss:" {print $2}' "/proc/$1/smaps_rollup"; }
rss_with="$(kb "$with_pid" VmRSS)"
rss_without="$(kb "$without_pid" VmRSS)"
printf '%-22s %10s %9s %8s\n' "service" "VmRSS KiB" "Pss KiB" "threads"
printf '%-22s %10s %9s %8s\n' "with status server" "$rss_with" "$(pss "$with_pid")" \
  "$(ls "/proc/$with_pid/task" | wc -l)"
printf '%-22s %10s %9s %8s\n' "without" "$rss_without" "$(pss "$without_pid")" \
  "$(ls "/proc/$without_pid/task" | wc -l)"
delta=$((rss_with - rss_without))
idle_us=$(((after_ns - before_ns) / 1000))
echo "status answer was $(wc -c <"$with_box/status.out") bytes"
verdict=0
if ((delta <= 150)); then
  echo "goal resident memory <= +150 KiB: MET (+$delta KiB)"
else
  echo "goal resident memory <= +150 KiB: NOT MET (+$delta KiB)"
  verdict=1
fi
if ((idle_us == 0 && after_wakeups == before_wakeups)); then
  echo "goal no CPU while nobody asks: MET (cvb-status ran 0 us and woke up 0 times in $seconds s)"
else
  echo "goal no CPU while nobody asks: NOT MET (cvb-status ran $idle_us us, woke up $((after_wakeups - before_wakeups)) times in $seconds s)"
  verdict=1
fi
exit "$verdict"
