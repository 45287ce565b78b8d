# Toolchain for the shipped Windows build: 32-bit, mingw-w64 (posix threads).
# These machines cannot run 32-bit code, so there is no emulator: the build is
# compiled, linked and its imports checked (scripts/windows/check_imports.sh).
set(CVB_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
