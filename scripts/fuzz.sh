#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build/fuzz) and runs each for a
# bounded time on a copy of its starting corpus, so that the repository is never
# changed.  Fails when a target finds a crash, a hang or a sanitizer report;
# the input that caused it is left in build/fuzz/findings/<target>/.
#
#   scripts/fuzz.sh                     every target, 60 s each, side by side
#   CVB_FUZZ_SECONDS=10 scripts/fuzz.sh
#   scripts/fuzz.sh config_reader_fuzz  one target
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/fuzz"
seconds="${CVB_FUZZ_SECONDS:-60}"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in "$root"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

mkdir -p "$build"
# At -O1 with line tables (-g1), as libFuzzer's documentation builds its
# targets: the whole library is compiled with the instrumentation.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  -DCVB_FUZZ=ON -DCVB_BENCH=OFF >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j2 --target "${targets[@]}"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1

# The targets run side by side, each as one process (in the test command at
# the lowest priority, beside the test runs).
run_target() {
  local t="$1" name="${1%_fuzz}"
  local corpus="$build/corpus/$name" findings="$build/findings/$name"
  rm -rf "$corpus" "$findings"
  mkdir -p "$corpus" "$findings"
  cp -r "$root/fuzz/corpus/$name/." "$corpus/"
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 \
    -artifact_prefix="$findings/" -print_final_stats=1 "$corpus" >"$build/$t.log" 2>&1
}

echo "fuzz: ${targets[*]}, ${seconds} s each, side by side"
declare -A pid_of
for t in "${targets[@]}"; do
  run_target "$t" &
  pid_of[$t]=$!
done
status=0
for t in "${targets[@]}"; do
  if wait "${pid_of[$t]}"; then
    echo "== fuzz $t: no finding"
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$build/$t.log" | tail -2 || true
  else
    status=1
    tail -n 60 "$build/$t.log"
    echo "fuzz: $t FAILED; input(s) in $build/findings/${t%_fuzz}/, log in $build/$t.log" >&2
  fi
done
exit "$status"
