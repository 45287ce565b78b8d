# Toolchain for the shipped Windows build: 32-bit, mingw-w64 (posix threads).
# Its test programs run under the 32-bit Wine of scripts/windows/root32.sh
# (scripts/windows/build.sh sets that emulator for them); the executable's
# imports are checked (scripts/windows/check_imports.sh).
set(CVB_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
