#!/usr/bin/env bash
# Runs every benchmark of a build (bench.sh BUILD_DIR) briefly, each beside the
# floor it is compared with; the figures are printed for the record.  A
# benchmark that crashes fails the run; one whose goal is missed only says so.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
seconds="${CVB_BENCH_MIN_TIME:-0.2}"
status=0
for b in "$build"/*_bench; do
  [[ -x "$b" ]] || continue
  echo "== $(basename "$b")"
  timeout 300 "$b" --benchmark_min_time="$seconds" 2>&1 | tail -n 40
  rc=${PIPESTATUS[0]}
  if ((rc != 0)); then
    echo "bench: $(basename "$b") exited with status $rc" >&2
    status=1
  fi
done
exit "$status"
