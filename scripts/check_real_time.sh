#!/usr/bin/env bash
# No logic code reads the system clock, sleeps or waits on a bare condition
# variable outside the clock files: every wait goes through the Clock
# (src/base/clock.h), so that the simulated clock drives it.  Naming a clock
# of std::chrono at all counts as reading it, so that an alias
# (`using Steady = std::chrono::steady_clock;`, then `Steady::now()`) is
# caught where it is made; so does any `::now(` call.
#
# Not looked at: the platform files (_posix, _win), which are the Clock's
# own sources of time, and the fleet console (src/console), a Linux program
# of its own.  The clock files may read the system's time; the main loop
# keeps one condition variable of its own, for a sender whose clock was shut
# down (tests) while the loop ran its work: it is the one exemption from the
# wait rule.
#
# Usage: check_real_time.sh [ROOT] (ROOT holds src/; default: this checkout).
# Prints each line found as file:line; exits 1 if any is.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

allowed='^src/base/(clock|real_clock|wall_clock)[^/]*\.(h|cpp)$'
cv_exemption='^src/base/main_loop\.cpp$'
real_time='steady_clock|system_clock|high_resolution_clock|utc_clock|file_clock|::now[[:space:]]*\('
real_time+='|sleep_for|sleep_until|[^A-Za-z_>.]Sleep\(|usleep\(|nanosleep'
real_time+='|(^|[^A-Za-z_0-9.>])time\(|localtime|gmtime|gettimeofday|clock_gettime'
fail=0
while IFS= read -r hit; do
  file="${hit%%:*}"
  [[ "$file" =~ $allowed ]] && continue
  if [[ "$file" =~ $cv_exemption ]] && ! grep -qE "$real_time" <<<"${hit#*:*:}"; then
    continue
  fi
  echo "check_real_time: real time used outside the clock: $hit" >&2
  fail=1
done < <(grep -rnE "$real_time|condition_variable" \
  src --include='*.cpp' --include='*.h' | grep -vE '_(posix|win)\.(h|cpp):|^src/console/' |
  grep -vE 'clock\.Sleep|clock_\.Sleep|clock\(\)\.Sleep|->Sleep\(' || true)

((fail == 0)) && echo "check_real_time: no real clock in logic code"
exit "$fail"
