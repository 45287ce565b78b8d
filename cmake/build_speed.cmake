# What makes the builds of the test command faster without changing what they
# build: the mold linker for the Linux programs, and one precompiled header for
# the test programs (cvb_test_pch below).

# mold links the large test programs with their debug information in a
# fraction of ld.bfd's time.  scripts/setup.sh installs it; without it (or
# with -DCVB_MOLD=OFF) the compiler's default linker links.
option(CVB_MOLD "Link the Linux programs with mold when it is installed" ON)
if(CVB_MOLD AND NOT WIN32)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=mold CVB_HAVE_MOLD)
  if(CVB_HAVE_MOLD)
    add_link_options(-fuse-ld=mold)
  endif()
endif()

# GoogleTest and the standard headers that nearly every test file includes,
# compiled once per build folder instead of once per test file.  It is only
# an addition in front of each file: every test file still includes what it
# uses, and a file compiles the same without it.
set(CVB_TEST_PCH_HEADERS
  <gtest/gtest.h>
  <algorithm> <atomic> <chrono> <cstdint> <cstdlib> <filesystem> <fstream> <functional>
  <map> <memory> <mutex> <optional> <sstream> <stdexcept> <string> <string_view> <thread>
  <utility> <vector>)
# The sanitizer builds compile without it by default: a test file's time there
# is nearly all instrumented code generation, which the header does not
# shorten, and their instrumentation brings middle-end warnings of its own
# (see the GCC 12 note below).
if(CVB_SANITIZE)
  set(cvb_pch_default OFF)
else()
  set(cvb_pch_default ON)
endif()
option(CVB_PCH "Precompile GoogleTest and the standard headers for the test programs"
  ${cvb_pch_default})

# A compiler cache reuses the precompiled header's users only when told that
# the header's time stamps and macros may be trusted (ccache's manual,
# "Precompiled headers"); the header itself is cached like any object file.
set(CVB_PCH_LAUNCHER "")
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(CVB_PCH_LAUNCHER env
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# cvb_test_pch(owner [user...]): the owner compiles the precompiled header, each
# user compiles with the owner's (a user that is not a target of this build is
# skipped; C files are left out).  They share the build's compile flags (the
# users' own definitions are not used by the header, which GCC allows;
# -Winvalid-pch, an error here, tells otherwise).
function(cvb_test_pch owner)
  if(NOT CVB_PCH)
    return()
  endif()
  target_precompile_headers(${owner} PRIVATE ${CVB_TEST_PCH_HEADERS})
  foreach(target ${owner} ${ARGN})
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.c$")
    if(sources)
      set_source_files_properties(${sources} TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
    if(NOT target STREQUAL owner)
      target_precompile_headers(${target} REUSE_FROM ${owner})
    endif()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      # GCC 12 does not keep a header's "#pragma GCC diagnostic" in the
      # precompiled header (fixed in GCC 13), so the pragmas with which
      # libstdc++ silences its known false array and string bounds warnings
      # after inlining are lost in the test files; those warnings stay on
      # for the product's code, which is compiled without the header.
      target_compile_options(${target} PRIVATE
        -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
    endif()
    if(CVB_PCH_LAUNCHER)
      set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER ${CVB_PCH_LAUNCHER})
      target_compile_options(${target} PRIVATE -fpch-preprocess)
    endif()
  endforeach()
endfunction()
