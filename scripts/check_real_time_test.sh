#!/usr/bin/env bash
# Test of the real-clock check: it passes on this checkout's tree and fails
# on the same tree with one read of the system's time, sleep or bare
# condition variable in the core, an alias of a std::chrono clock included;
# the clock files, the platform files and the console may read it.
set -uo pipefail
source "$(dirname "$0")/lib/tree_check_test.sh"

expect() {  # expect NAME WANTED_STATUS EXTRA_FILE LINE
  expect_check "$1" "$2" check_real_time.sh "$3" "$(printf '#pragma once\n%s\n' "$4")" "$3:2:"
}

expect "the tree as it is" 0 "" ""
expect "steady_clock::now in the core" 1 clients/wait.cpp 'auto t = std::chrono::steady_clock::now();'
expect "an alias of steady_clock" 1 clients/alias.h 'using SteadyClock = std::chrono::steady_clock;'
expect "an alias of system_clock" 1 log/alias.h 'using Wall = std::chrono::system_clock;'
expect "now() through an alias" 1 service/poll.cpp 'const auto start = SteadyClock::now();'
expect "high_resolution_clock" 1 nightly/tick.cpp 'auto t = std::chrono::high_resolution_clock::now();'
expect "sleep_for" 1 service/pause.cpp 'std::this_thread::sleep_for(std::chrono::seconds(1));'
expect "a bare condition variable" 1 service/wait.h 'std::condition_variable cv;'
expect "time()" 1 log/stamp.cpp 'auto t = time(nullptr);'
expect "the clock's Now" 0 service/poll.cpp 'const MonoTime start = clock_.Now();'
expect "the clock's Sleep" 0 service/pause.cpp 'clock_.Sleep(Millis(5));'
expect "a clock file" 0 base/real_clock_more.cpp 'auto t = std::chrono::steady_clock::now();'
expect "a platform file" 0 clients/wait_posix.cpp 'auto t = std::chrono::steady_clock::now();'
expect "the console" 0 console/clock.cpp 'auto t = std::chrono::system_clock::now();'
tree_check_status
