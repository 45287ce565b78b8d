#!/usr/bin/env bash
# The whole test suite, from a brand-new Debian 12 machine: installs what is
# missing, builds the normal, AddressSanitizer+UBSan and ThreadSanitizer
# variants, starts the Firebird and MariaDB test servers on 127.0.0.1, runs
# every test, the Windows compile check of the core, builds and tests the
# release packages, runs the benchmarks, and stops the servers again.
#
# As root, the test runs go in three lanes side by side, each in network, PID
# and mount namespaces of its own with its own test servers on its own
# loopback (the service finds its siblings by image name among all processes
# and speaks to the central server on a fixed port, so two runs on one
# machine would see each other):
#   lane a: the release tests, then the ThreadSanitizer tests;
#   lane b: the AddressSanitizer tests;
#   lane c: the Windows tests (the shipped 32-bit build under a 32-bit Wine),
#           once lanes a and b are done.
# The builds they need run meanwhile at the lowest priority, in the time the
# scenario tests spend waiting on their scaled clock.  Elsewhere (no root, no
# namespaces) the same runs go one after another.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

# Each step's wall time, printed as a summary at the end (a step that ran
# beside another shows only the time it was waited for).
timings=()
step_name=""
step_start=$SECONDS
step() {
  if [[ -n "$step_name" ]]; then
    timings+=("$(printf '%5d s  %s' $((SECONDS - step_start)) "$step_name")")
  fi
  step_name="$1"
  step_start=$SECONDS
  if [[ -n "$1" ]]; then echo "== $1"; fi
}

# What failed is repeated at the very end, where a reader of a long log looks
# first: the step and, for a test run, the names of the failed tests.
status=0
failures=()
failed() {
  status=1
  failures+=("$1")
}
# Every test has a time limit by its kind (cmake/test_timeouts.cmake); this
# one holds for a test registered without one.
test_timeout="${CVB_TEST_TIMEOUT:-600}"
run_ctest() {
  local dir="$1"; shift
  step "ctest $dir $*"
  if ! ctest --test-dir "$dir" --output-on-failure --timeout "$test_timeout" -j2 "$@" &&
    ! rerun_tracer_crashes "$dir"; then
    failed "ctest $dir $*: $(tr '\n' ' ' <"$dir/Testing/Temporary/LastTestsFailed.log" 2>/dev/null)"
  fi
}
# LeakSanitizer's own tracer can crash at the exit of a process on a busy
# machine ("Tracer caught signal 11", "LeakSanitizer has encountered a fatal
# error") after the test itself passed: a known fault of the sanitizer's
# runtime (seen when a library loaded with dlopen ends its threads at the
# exit), not a leak report.  When every failure of a run is that, those tests
# run once more, alone and without the leak check that crashed (AddressSanitizer
# and UBSan still on), and their second run decides; any other failure stands.
rerun_tracer_crashes() {
  local dir="$1" log="$1/Testing/Temporary/LastTest.log" number name block numbers=""
  [[ -s "$dir/Testing/Temporary/LastTestsFailed.log" ]] || return 1
  while IFS=: read -r number name; do
    block="$(awk -v n="$number/" 'index($0, n) == 1 && $2 == "Testing:" {f = 1} f {print}
      f && / end time: / {exit}' "$log")"
    if ! grep -q '^\[  PASSED  \] ' <<<"$block" ||
      ! grep -q 'LeakSanitizer has encountered a fatal error' <<<"$block"; then
      return 1
    fi
    numbers+=",$number"
  done <"$dir/Testing/Temporary/LastTestsFailed.log"
  echo "test: LeakSanitizer's tracer crashed at the exit of test(s) ${numbers#,} that passed;" \
    "once more without the leak check:"
  ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" \
    ctest --test-dir "$dir" --output-on-failure --timeout "$test_timeout" -I "0,0,0$numbers"
}

# The verdict on a step whose script ends with status 2 when this machine
# cannot run it (WHY): said and passed over, but a failure in CI.
judge() {
  local name="$1" rc="$2" why="$3"
  if ((rc == 2)) && [[ "${CI:-}" != true ]]; then
    echo "test: $name NOT RUN: $why (see above)"
  elif ((rc == 2)); then
    failed "$name: $why (CI=true)"
  elif ((rc != 0)); then
    failed "$name (status $rc)"
  fi
}

# The test servers (Firebird, a second Firebird that knows only the legacy
# login, MariaDB), each started by its script, which prints the environment
# its tests need (export NAME=value lines); stopped again on exit.
servers=()
start_test_servers() {
  local s env_lines
  for s in "firebird_server.sh " "firebird_server.sh --legacy" "mariadb_server.sh "; do
    # shellcheck disable=SC2086 # "name option": split on purpose
    env_lines="$("$root/scripts/${s% *}" start ${s#* })"
    servers+=("$s")
    eval "$env_lines"
  done
}
stop_servers() {
  local s
  for s in "${servers[@]}"; do
    # shellcheck disable=SC2086 # "name option": split on purpose
    "$root/scripts/${s% *}" stop ${s#* } || true
  done
  servers=()
}
trap stop_servers EXIT

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"

# The builds beside the test runs write build/<name>.built (their status)
# when done; a test run that needs one waits for it, at most
# CVB_BUILD_WAIT seconds (default 3600: the builds one after another on a
# new two-core machine take about 25 minutes), and fails when it never comes.
await_build() {
  local name="$1" waited=0 bound="${CVB_BUILD_WAIT:-3600}"
  while [[ ! -e "build/$name.built" ]]; do
    if ((waited >= bound)); then
      echo "test: gave up waiting for the $name build (build/$name.built) after $waited s" >&2
      failed "$name build: not finished after $waited s, not tested"
      return 1
    fi
    sleep 2
    waited=$((waited + 2))
  done
  if [[ "$(cat "build/$name.built")" != 0 ]]; then
    failed "$name build: not tested (see its log above)"
    return 1
  fi
}

# ThreadSanitizer is for the threaded code: the unit tests on the simulated
# clock and the tests of the Linux layer, and the real executable in one
# scenario per kind of thread: the folder watch, the request poll with the
# real MySQL client (loaded with dlopen), the nightly restart.
tsan_scenarios='RoadOfAnUpdate\..*/LastFileAfterTheStop |Acceptance\.RemoteRequestIsCarriedOutBetweenTasksAndMarked|Acceptance\.NightlyRestartOfTheApplicationServerAtMidnight'
lane_a() {
  run_ctest build/release
  step "build tsan (rest)"
  if await_build tsan; then
    run_ctest build/tsan -L 'unit|posix'
    run_ctest build/tsan -L integration -R "$tsan_scenarios"
  fi
}
lane_b() {
  step "build asan (rest)"
  if await_build asan; then
    # The simulation (label sim) runs its full set of cases in the release
    # run; under the sanitizers a quarter of them.
    CVB_SIM_CASES=64 run_ctest build/asan
  fi
}
lane_c() {
  # The Windows build (i686, what ships, and its test programs; imports
  # checked) and its tests under the 32-bit Wine of scripts/windows/root32.sh.
  # A machine that cannot run that root (not root, no binfmt_misc, no root
  # built: exit status 2) is told; in CI that is a failure.
  step "build windows (rest)"
  if await_build windows; then
    step "windows"
    local rc=0
    "$root/scripts/windows/test.sh" "$root/build" || rc=$?
    judge "Windows tests" "$rc" "this machine cannot run the 32-bit Windows root"
  fi
}

# One lane, as `test.sh --lane a|b|c`, run by the test command in namespaces of
# its own: the loopback up, its own test servers, its runs; what failed goes
# to build/lane-<name>.failed and the step times to build/lane-<name>.timings.
if [[ "${1:-}" == --lane ]]; then
  lane="$2"
  export CVB_TEST_RUN_DIR="$CVB_TEST_RUN_DIR/lane-$lane"
  # A temporary folder of its own too: processes of two lanes can have the
  # same process id, and MariaDB names its temporary files after it.
  export TMPDIR="$CVB_TEST_RUN_DIR/tmp"
  mkdir -p "$CVB_TEST_RUN_DIR" "$TMPDIR"
  ip link set lo up
  step "test servers"
  start_test_servers
  "lane_$lane"
  step ""
  printf '%s\n' "${failures[@]}" >"build/lane-$lane.failed"
  printf '%s\n' "${timings[@]}" >"build/lane-$lane.timings"
  exit "$status"
fi

step "setup"
"$root/scripts/setup.sh"

mkdir -p build
# The Windows files are signed with a throw-away certificate made here, where
# they are built (scripts/windows/build.sh), so that the Windows tests run the
# signed bytes that the packages hold; the package tests verify the
# signatures against it.
eval "$("$root/tests/release/signing_cert.sh" "$root/build/signing")"
export CVB_TEST_RUN_DIR="${CVB_TEST_RUN_DIR:-$root/build/test-run}"
rm -rf "$CVB_TEST_RUN_DIR"
mkdir -p "$CVB_TEST_RUN_DIR"

# Compiler cache: the builds of this run (release, sanitizers, Windows) reuse
# what an earlier run on this machine compiled from the same sources, in any
# clone (paths are taken relative to the checkout).  A new machine builds all.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  if [[ -z "${CCACHE_DIR:-}" ]]; then
    CCACHE_DIR=/var/cache/cvbackup_upt/ccache
    mkdir -p "$CCACHE_DIR" 2>/dev/null && [[ -w "$CCACHE_DIR" ]] ||
      CCACHE_DIR="${XDG_CACHE_HOME:-$HOME/.cache}/cvbackup_upt/ccache"
    export CCACHE_DIR
  fi
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-10G}"
fi

# Jobs beside the main line: builds at the lowest CPU priority
# (start_background), so that the tests keep the processor whenever they want
# it; the lanes at the normal priority (start_beside).  Each job has a name;
# its output goes to a file and is shown when it is waited for.
declare -A background_pids=() background_logs=()
start_job() {
  local nice="$1" name="$2" log="$3"; shift 3
  (
    renice -n "$nice" -p "$BASHPID" >/dev/null
    "$@"
  ) >"$log" 2>&1 &
  background_pids[$name]=$!
  background_logs[$name]="$log"
}
start_background() { start_job 19 "$@"; }
start_beside() { start_job 0 "$@"; }
wait_background() {
  local name="$1"
  step "$2"
  local rc=0
  wait "${background_pids[$name]}" || rc=$?
  cat "${background_logs[$name]}"
  if ((rc != 0)); then
    echo "test: $2 failed (status $rc)" >&2
    failed "$2 (status $rc)"
  fi
  return "$rc"
}

# The Debian 12 root of the systemd scenarios and the package test, built
# once per machine (mostly a download): from the start.
if [[ $(id -u) -eq 0 ]] && command -v debootstrap >/dev/null 2>&1; then
  start_background debian_root build/debian-root.log "$root/scripts/systemd/debian_root.sh"
  # And the 32-bit Windows root of lane c (scripts/windows/root32.sh, under
  # its lock: lane c's own `root32.sh build` waits for this one, and reports a
  # failed build again).
  start_background win32_root build/win32-root.log "$root/scripts/windows/root32.sh" build
fi

step "static checks"
"$root/scripts/check_core.sh"

step "build release"
"$root/scripts/build.sh" build/release

# The builds the lanes wait for, one after another: AddressSanitizer, the
# Windows builds (and, on a new machine, GoogleTest and the MariaDB client
# for Windows), ThreadSanitizer (its tests are the shortest: the last to
# wait for), then, on a new machine, the MariaDB client for the Windows
# package, and the fuzzers.  The sanitizer variants are compiled at -Og with
# line tables only (-g1): they exist to run the tests, and -Og takes under
# half the compile time of -O2 with the sanitizers' checks, which
# optimization would only thin out.
built() { echo "$2" >"build/$1.built"; }
background_builds() {
  local light=(-DCVB_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-Og -g1 -DNDEBUG") rc
  rc=0; "$root/scripts/build.sh" build/asan -DCVB_SANITIZE=address "${light[@]}" || rc=$?
  built asan "$rc"
  rc=0; "$root/scripts/windows/test.sh" --build-only "$root/build" || rc=$?
  built windows "$rc"
  rc=0; CVB_BUILD_TARGETS="unit_tests posix_tests CvBackup_upt integration_tests" \
    "$root/scripts/build.sh" build/tsan -DCVB_SANITIZE=thread "${light[@]}" || rc=$?
  built tsan "$rc"
  # The MySQL client the Windows package carries (i686), built once per
  # machine; the package step reports a failure.
  "$root/scripts/windows/libmariadb.sh" i686 >/dev/null || true
  CVB_FUZZ_SECONDS="${CVB_FUZZ_SECONDS:-60}" "$root/scripts/fuzz.sh"
}
rm -f build/{asan,tsan,windows}.built build/lane-*.{failed,timings}
start_background builds build/background-builds.log background_builds

# The lanes in namespaces of their own where this machine allows them.
if [[ $(id -u) -eq 0 ]] && command -v ip >/dev/null 2>&1 &&
  unshare --net --pid --fork --mount-proc true 2>/dev/null; then
  start_lane() {
    start_beside "lane_$1" "build/lane-$1.log" \
      unshare --net --pid --fork --mount-proc "$root/scripts/test.sh" --lane "$1"
  }
  lanes=(a b c)
  start_lane a
  start_lane b
else
  step "test servers"
  start_test_servers
  lane_a
  lane_b
  lane_c
  lanes=()
fi

# The service under a real systemd: a Debian 12 container (its root built
# once per machine) booted with systemd-nspawn, the service installed in it
# beside stand-in sibling units.  A machine that cannot boot it (no nspawn, no
# cgroups, not root) is told; in CI that is a failure.  After lane b, beside
# the rest of the others.
collect_lane() {
  local lane="$1" line
  wait_background "lane_$lane" "lane $lane (rest)" || true
  while IFS= read -r line; do
    [[ -n "$line" ]] && failed "lane $lane: $line"
  done <"build/lane-$lane.failed" 2>/dev/null || true
  while IFS= read -r line; do
    timings+=("$line  (lane $lane)")
  done <"build/lane-$lane.timings" 2>/dev/null || true
}
if ((${#lanes[@]})); then collect_lane b; fi
if [[ -n "${background_pids[debian_root]:-}" ]]; then
  wait_background debian_root "Debian root (rest)" || true
fi
step "systemd scenarios"
systemd_rc=0
"$root/tests/systemd/run.sh" build/release || systemd_rc=$?
judge "systemd scenarios" "$systemd_rc" "this machine cannot boot the container"
if ((${#lanes[@]})); then
  collect_lane a
  # The Windows tests once the Linux runs are over: Wine's service manager
  # and process start-up miss their time limits when test runs of normal
  # priority share the processor (seen as services that did not answer in
  # time, and programs that did not start).
  if [[ -n "${background_pids[win32_root]:-}" ]]; then
    wait_background win32_root "32-bit Windows root (rest)" || true
  fi
  start_lane c
  collect_lane c
fi
# The fuzzers (libFuzzer, clang) ran last among the builds.
wait_background builds "builds and fuzzing (rest)" || true

# The release packages (scripts/release.sh: the Windows zip and the Debian
# package, from the builds above) and their tests: the zip's files, imports
# and exports, its bytes those the Windows tests ran, the zip itself installed
# under the 32-bit Wine (reaching the MariaDB test server); the MSI's tables
# and signatures, and its installation, upgrade, refused downgrade and removal
# under the 32-bit Wine; the service's and the console's packages through
# lintian and installed, removed and purged in a throwaway Debian 12 root.
if ((${#servers[@]} == 0)); then
  step "test servers"
  start_test_servers
fi
step "release packages"
if "$root/scripts/release.sh" "$root/build"; then
  "$root/tests/release/windows_test.sh" "$root/build" || failed "release packages: Windows zip"
  "$root/tests/release/msi_test.sh" "$root/build" || failed "release packages: Windows Installer package"
  "$root/tests/release/debian_test.sh" "$root/build" || failed "release packages: Debian package"
  "$root/tests/release/debian_console_test.sh" "$root/build" ||
    failed "release packages: the console's Debian package"
else
  failed "release packages: scripts/release.sh"
fi

step "benchmarks"
"$root/scripts/bench.sh" build/release || failed "benchmarks"

step ""
echo "== wall time per step"
printf '%s\n' "${timings[@]}"
echo "$((SECONDS)) s in all"
if ((status != 0)); then
  echo "== failed"
  printf '  %s\n' "${failures[@]}"
fi
exit "$status"
