# Shared part of the mingw-w64 toolchain files.  The including file sets
# CVB_MINGW_TRIPLE (i686-w64-mingw32 or x86_64-w64-mingw32) first.
#
# The -posix compilers give std::thread and std::mutex (winpthreads).  The C
# and C++ runtimes and winpthreads are linked statically, so the executables
# import system DLLs only and run on a server without a mingw runtime.
#
# CVB_WIN_PREFIX (optional, a list): folders holding libraries built for this
# target (GoogleTest, say); find_package and find_library look there and in
# the compiler's own sysroot, never in the build machine's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 6.1)

set(CMAKE_C_COMPILER ${CVB_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CVB_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${CVB_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${CVB_MINGW_TRIPLE} ${CVB_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CVB_MINGW_TRIPLE CVB_WIN_PREFIX)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
