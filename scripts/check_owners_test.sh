#!/usr/bin/env bash
# Test of the owner check: it passes on this checkout's tree, fails on the
# same tree with one bare release call in src/ or tests/, and lets the same
# call stand in an owner header, a comment, a member call, a call through a
# library's function table and a stand-in program.
set -uo pipefail
tree_check_dirs="src tests"
source "$(dirname "$0")/lib/tree_check_test.sh"

expect() {  # expect NAME WANTED_STATUS EXTRA_FILE LINE
  expect_check "$1" "$2" check_owners.sh "$3" "$(printf '#pragma once\n%s\n' "$4")" "$3:2:"
}

expect "the tree as it is" 0 "" ""
expect "close in a Linux file" 1 src/base/leak_posix.cpp 'void F(int fd) { ::close(fd); }'
expect "closedir in a Linux file" 1 src/control/walk_posix.cpp '  closedir(dir);'
expect "std::fclose in the core" 1 src/log/write.cpp 'if (std::fclose(f) != 0) return;'
expect "CloseHandle in a Windows file" 1 src/host/pipe_win.cpp '  (void)CloseHandle(h);'
expect "LocalFree in a Windows file" 1 src/base/sid_win.cpp '  LocalFree(text);'
expect "CoTaskMemFree in a Windows file" 1 src/config/known_win.cpp 'CoTaskMemFree(path);'
expect "RegCloseKey in a Windows file" 1 src/config/key_win.cpp 'RegCloseKey(key);'
expect "CloseServiceHandle in a test" 1 tests/host/sc_win_test.cpp 'CloseServiceHandle(s);'
expect "closesocket in a test header" 1 tests/clients/link_win.h '(void)closesocket(s);'
expect "dlclose in a test" 1 tests/base/load_posix_test.cpp 'dlclose(handle);'
expect "FreeLibrary after code" 1 src/base/load_win.cpp 'int x = 1; FreeLibrary(m);'
expect "free in a Linux file" 1 src/control/resolve_posix.cpp '  std::free(real);'
expect "free after a copy" 1 src/base/copy.cpp 'const std::string s = p; free(p);'
expect "munmap in a test" 1 tests/base/map_posix_test.cpp 'munmap(p, n);'
expect "a bare call in an owner header" 0 src/base/owner_more.h 'inline void R(int fd) { ::close(fd); }'
expect "a bare call in a comment" 0 src/base/note_posix.cpp '// never close(fd) by hand'
expect "member calls" 0 src/base/member.cpp 'void F(X& x, Y* y) { x.close(); y->close(1); x.fclose(2); }'
expect "a library's function table" 0 src/clients/table.cpp 'void F(Api* api, M* m) { api->close(m); }'
expect "a traits' release" 0 src/base/traits_posix.cpp 'void F(int fd) { FdTraits::Release(fd); }'
expect "names that only end alike" 0 src/base/names.cpp 'void F() { MyClose(1); fclose_all(); Dclose(2); }'
expect "names that only end in free" 0 src/base/frees.cpp 'void F() { LocalFree_(1); lock_free(2); Unfree(3); }'
expect "a C test program" 0 tests/programs/tool.c '  close(out);'
expect "the fbclient stand-in" 0 tests/win/fbclient_stand_in/more.cpp 'std::fclose(file);'
tree_check_status
