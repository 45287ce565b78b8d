#!/usr/bin/env bash
# Test of the narrow-path check: it passes on this checkout's tree, fails on
# the same tree with one narrow call that takes a path in a _win file or the
# core, and lets the same call stand in a Linux file, a comment or a member
# function of the same name.
set -uo pipefail
source "$(dirname "$0")/lib/tree_check_test.sh"

expect() {  # expect NAME WANTED_STATUS EXTRA_FILE LINE
  expect_check "$1" "$2" check_narrow_paths.sh "$3" \
    "$(printf '#include <cstdio>\n%s\n' "$4")" "src/$3:2:"
}

expect "the tree as it is" 0 "" ""
expect "std::fopen in a _win file" 1 log/open_win.cpp 'auto* f = std::fopen(p.c_str(), "ab");'
expect "fopen in the core" 1 log/open.cpp 'FILE* f = fopen(p, "rb");'
expect "_wfopen is fine, _open is not" 1 base/io_win.cpp 'int fd = _open(p, 0);'
expect "::stat in a core header" 1 config/look.h 'inline bool Is(const char* p) { struct stat s; return ::stat(p, &s) == 0; }'
expect "_stat64 in a _win file" 1 host/look_win.cpp 'if (_stat64(p, &s) != 0) return;'
expect "access in the core" 1 service/look.cpp 'bool b = access(p, 0) == 0;'
expect "std::ifstream in a _win file" 1 config/read_win.cpp 'std::ifstream in(path);'
expect "LoadLibraryA in a _win file" 1 base/load_win.cpp 'HMODULE m = LoadLibraryA(p);'
expect "fopen in a Linux file" 0 base/open_posix.cpp 'FILE* f = fopen(p, "rb");'
expect "fopen in a comment" 0 base/note_win.cpp '// never std::fopen(path) here'
expect "a member named open" 0 base/member_win.cpp 'void F(X& x) { x.open(1); y->stat(2); Z::open(3); }'
expect "the wide calls" 0 base/wide_win.cpp 'auto h = CreateFileW(p, 0, 0, 0, 0, 0, 0); _wfopen(w, L"rb");'
tree_check_status
