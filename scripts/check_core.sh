#!/usr/bin/env bash
# Two checks that keep the portable core portable and testable:
#  1. every core source compiles for 32-bit Windows (mingw-w64, i686), so no
#     POSIX call creeps into it;
#  2. no logic code reads the system clock or sleeps outside the clock files.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

fail=0
cxx=i686-w64-mingw32-g++-posix
mapfile -t core < <(find src -name '*.cpp' ! -name '*_posix.cpp' ! -name '*_win.cpp' \
  ! -name 'CvBackup_upt.cpp' | sort)
for f in "${core[@]}"; do
  if ! "$cxx" -std=c++20 -Wall -Wextra -Werror -fsyntax-only -Isrc "$f"; then
    echo "check_core: $f does not compile for Windows" >&2
    fail=1
  fi
done

allowed='^src/base/(clock|real_clock)[^/]*\.(h|cpp)$'
while IFS= read -r hit; do
  file="${hit%%:*}"
  [[ "$file" =~ $allowed ]] && continue
  echo "check_core: real time used outside the clock: $hit" >&2
  fail=1
done < <(grep -rnE 'steady_clock::now|system_clock::now|sleep_for|sleep_until|[^A-Za-z_>.]Sleep\(|usleep\(|nanosleep' \
  src --include='*.cpp' --include='*.h' | grep -vE '_(posix|win)\.cpp:' |
  grep -vE 'clock\.Sleep|clock_\.Sleep|clock\(\)\.Sleep|->Sleep\(' || true)

((fail == 0)) && echo "check_core: ${#core[@]} core files compile for Windows; no real clock in logic code"
exit "$fail"
