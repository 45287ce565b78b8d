#!/usr/bin/env bash
# No narrow C runtime call takes a path outside the Linux files: on Windows
# msvcrt reads a narrow path in the ANSI code page, so a folder named in
# UTF-8 ("Serviço") is not found.  A call of the fopen, open, stat or access
# families (not remove, which is also an algorithm), or a file stream, in a
# _win file or in the core fails the check; the core opens files through the
# Files interface (base/files.h), whose Windows implementation uses the wide
# API.  Comments are not looked at.
# Usage: check_narrow_paths.sh [ROOT] (ROOT holds src/; default: this
# checkout).  Prints each call found; exits 1 if any is.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

names='fopen|fopen_s|freopen|_fsopen|open|_open|_sopen|_sopen_s|creat|_creat'
names+='|stat|_stat|_stat32|_stat64|_stati64|_stat32i64|_stat64i32|lstat|fstatat|statvfs'
names+='|access|_access|_access_s|opendir|mkdir|_mkdir|rmdir|_rmdir|rename|unlink|_unlink'
names+='|chmod|_chmod|chdir|_chdir|realpath|_fullpath|LoadLibraryA|LoadLibraryExA|CreateFileA'
call="(^|[^A-Za-z0-9_.>:])(::|std::)?($names)[[:space:]]*\\("
stream='(^|[^A-Za-z0-9_])(std::)?(basic_)?(i|o)?fstream\b'

fail=0
while IFS= read -r file; do
  # Line comments removed (a line's code before "//"), then the calls.
  while IFS= read -r hit; do
    echo "check_narrow_paths: a narrow call takes a path: $file:$hit" >&2
    fail=1
  done < <(sed -E 's#//.*$##' "$file" | grep -nE "$call|$stream" || true)
done < <(find src -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) |
  grep -vE '_posix\.(h|cpp|c)$' | grep -v '^src/console/' | sort)

((fail == 0)) && echo "check_narrow_paths: no narrow call takes a path on Windows or in the core"
exit "$fail"
