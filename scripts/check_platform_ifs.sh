#!/usr/bin/env bash
# The core holds no platform switch: a preprocessor condition on _WIN32,
# __linux__, __GLIBC__, __unix__ or __APPLE__ belongs in a _posix or _win file,
# which hands what differs to the core (a value in the Platform, a method of an
# interface).  Usage: check_platform_ifs.sh [ROOT] (ROOT holds src/; default:
# this checkout).  Prints each switch found in a core file; exits 1 if any is.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

switch='^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif|elifdef|elifndef)\b.*\b(_WIN32|_WIN64|__linux__|__GLIBC__|__unix__|__APPLE__)\b'
fail=0
while IFS= read -r hit; do
  echo "check_platform_ifs: platform switch in a core file: $hit" >&2
  fail=1
done < <(grep -rnE "$switch" src --include='*.h' --include='*.cpp' --include='*.c' |
  grep -vE '^[^:]*_(posix|win)\.(h|cpp|c):' || true)

((fail == 0)) && echo "check_platform_ifs: no platform switch in the core"
exit "$fail"
