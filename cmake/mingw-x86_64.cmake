# Toolchain for the tested Windows build: the same sources for 64-bit Windows,
# run under wine64 (ctest and gtest_discover_tests start the executables through
# the emulator; exit codes pass through).  The environment of the Wine prefix
# comes from scripts/windows/wine_prefix.sh.
set(CVB_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
