# The Windows build (mingw-w64), included by the top CMakeLists.txt when the
# toolchain targets Windows (cmake/mingw-i686.cmake ships, and its tests run
# under the 32-bit Wine of scripts/windows/root32.sh; mingw-x86_64.cmake runs
# them under wine64).  It builds:
#   CvBackup_upt.exe   the service: the portable core and the _win.cpp files,
#                      with its message table and version resource
#   unit_tests         the portable unit suite on the simulated clock
#   win_tests          tests of the Windows layer (registry, code page, event
#                      log, service control manager, the executable itself)
# GoogleTest comes from CVB_WIN_PREFIX (scripts/windows/googletest.sh).

# Unicode API, Windows 7 and later (GetDateFormatEx, CancelIoEx).
add_compile_definitions(UNICODE _UNICODE _WIN32_WINNT=0x0601 WINVER=0x0601 NOMINMAX)

file(GLOB_RECURSE CVB_ALL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
set(CVB_CORE_SOURCES ${CVB_ALL_SOURCES})
list(FILTER CVB_CORE_SOURCES EXCLUDE REGEX "_(posix|win)\\.cpp$")
list(FILTER CVB_CORE_SOURCES EXCLUDE REGEX "/CvBackup_upt\\.cpp$")
# The fleet console is a Linux program of the central site.
list(FILTER CVB_CORE_SOURCES EXCLUDE REGEX "/src/console/")
set(CVB_WIN_SOURCES ${CVB_ALL_SOURCES})
list(FILTER CVB_WIN_SOURCES INCLUDE REGEX "_win\\.cpp$")

# The client libraries' own headers, Debian's /usr/include/mariadb and
# /usr/include/ibase.h, and the header-only JSON library
# (/usr/include/nlohmann): they serve every target.  They are reached through a
# folder of links to just these three, never -I/usr/include, which would put the
# build machine's C library headers before mingw's.  The client DLLs are
# loaded at run time, never linked.
set(CVB_CLIENT_HEADERS ${CMAKE_BINARY_DIR}/client-headers)
file(MAKE_DIRECTORY ${CVB_CLIENT_HEADERS})
foreach(header mariadb ibase.h nlohmann)
  if(NOT EXISTS /usr/include/${header})
    message(FATAL_ERROR "/usr/include/${header} is missing: install libmariadb-dev, firebird-dev and nlohmann-json3-dev")
  endif()
  file(CREATE_LINK /usr/include/${header} ${CVB_CLIENT_HEADERS}/${header} SYMBOLIC)
endforeach()

add_library(cvb_core STATIC ${CVB_CORE_SOURCES})
target_include_directories(cvb_core PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_include_directories(cvb_core PRIVATE ${CVB_GENERATED_DIR})
add_dependencies(cvb_core cvb_build_info)
target_include_directories(cvb_core SYSTEM PUBLIC ${CVB_CLIENT_HEADERS}
  ${CVB_CLIENT_HEADERS}/mariadb)
target_link_libraries(cvb_core PUBLIC Threads::Threads)

# The texts of the events the service reports (src/host/event_messages_win.mc):
# windmc makes the message table's resource script and binary, and the header
# of its event ids that src/host/event_log_win.cpp reports with.
enable_language(RC)
set(CVB_MESSAGES_DIR ${CVB_GENERATED_DIR}/messages)
set(CVB_MESSAGES_MC ${CMAKE_SOURCE_DIR}/src/host/event_messages_win.mc)
add_custom_command(
  OUTPUT ${CVB_MESSAGES_DIR}/event_messages_win.h ${CVB_MESSAGES_DIR}/event_messages_win.rc
         ${CVB_MESSAGES_DIR}/MSG00409.bin
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CVB_MESSAGES_DIR}
  COMMAND ${CVB_MINGW_TRIPLE}-windmc -h ${CVB_MESSAGES_DIR} -r ${CVB_MESSAGES_DIR} ${CVB_MESSAGES_MC}
  DEPENDS ${CVB_MESSAGES_MC}
  COMMENT "Compiling the event log's message table"
  VERBATIM)

add_library(cvb_win STATIC ${CVB_WIN_SOURCES} ${CVB_MESSAGES_DIR}/event_messages_win.h)
target_include_directories(cvb_win PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_include_directories(cvb_win PRIVATE ${CVB_MESSAGES_DIR})
target_link_libraries(cvb_win PUBLIC cvb_core advapi32 shell32 ole32 user32 ws2_32)

# The core calls nothing the platform layer defines (what it needs of it is
# handed in): plain link order, the platform first.
set(CVB_SYSTEM_LIBS cvb_win cvb_core advapi32 shell32 ole32 user32)

# The executable carries the message table (Event Viewer reads the texts of
# its events from it) and its file properties (src/host/version_win.rc).
add_executable(CvBackup_upt src/host/CvBackup_upt.cpp src/host/version_win.rc
  ${CVB_MESSAGES_DIR}/event_messages_win.rc)
target_include_directories(CvBackup_upt PRIVATE ${CVB_GENERATED_DIR} ${CVB_MESSAGES_DIR})
target_link_libraries(CvBackup_upt PRIVATE ${CVB_SYSTEM_LIBS})
# Stripped as it ships: the tests run the very bytes that scripts/release.sh
# puts into the zip (the release test compares them).  The debug information
# stays beside it, in CvBackup_upt.exe.debug.  strip writes the time stamp of
# the PE header anew: SOURCE_DATE_EPOCH, the time of the commit this folder
# was configured at (0 outside a git checkout), so that a commit builds the
# same bytes.
execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
  OUTPUT_VARIABLE CVB_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT CVB_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  set(CVB_SOURCE_DATE_EPOCH 0)
endif()
set(CVB_STRIP ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${CVB_SOURCE_DATE_EPOCH}
  ${CVB_MINGW_TRIPLE}-strip)
add_custom_command(TARGET CvBackup_upt POST_BUILD
  COMMAND ${CVB_MINGW_TRIPLE}-objcopy --only-keep-debug $<TARGET_FILE:CvBackup_upt>
          $<TARGET_FILE:CvBackup_upt>.debug
  COMMAND ${CVB_STRIP} --strip-all $<TARGET_FILE:CvBackup_upt>
  VERBATIM)
install(TARGETS CvBackup_upt RUNTIME DESTINATION .)

# The custom actions of the Windows Installer package
# (packaging/windows/msi_actions_win.cpp, carried in the MSI's Binary table):
# a DLL that imports system DLLs only, its entry points exported by their
# plain names, as the CustomAction table names them.
add_library(cvb_msi_actions MODULE ${CMAKE_SOURCE_DIR}/packaging/windows/msi_actions_win.cpp)
set_target_properties(cvb_msi_actions PROPERTIES PREFIX "" OUTPUT_NAME CvBackup_upt_msi)
target_link_options(cvb_msi_actions PRIVATE -static -Wl,--kill-at)
target_link_libraries(cvb_msi_actions PRIVATE ${CVB_SYSTEM_LIBS} msi)

# An i686 build of just the shipped executable needs no test program:
# scripts/windows/build.sh turns them off there, and does not build
# GoogleTest for it.
option(CVB_WIN_TEST_PROGRAMS "Build the test programs (GoogleTest from CVB_WIN_PREFIX)" ON)
if(NOT CVB_WIN_TEST_PROGRAMS)
  return()
endif()

enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

# The harness of the portable tests, without the parts that run the Linux
# executable.
file(GLOB CVB_SIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/harness/*.cpp)
list(FILTER CVB_SIM_SOURCES EXCLUDE REGEX "_test\\.cpp$")
list(FILTER CVB_SIM_SOURCES EXCLUDE REGEX "/(child_process|service_sandbox)\\.cpp$")
add_library(cvb_sim STATIC ${CVB_SIM_SOURCES})
target_include_directories(cvb_sim PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(cvb_sim PUBLIC cvb_core GTest::gtest GTest::gmock)
cvb_test_target(cvb_sim)

# A sibling's stand-in for the Windows-layer tests: a program that runs until
# it is ended, or a service that the tests register (tests/win/standin_win.c).
add_executable(standin_win ${CMAKE_SOURCE_DIR}/tests/win/standin_win.c)
target_link_options(standin_win PRIVATE -municode)
target_link_libraries(standin_win PRIVATE advapi32)

# The folder watch's change -> handler latency, printed (no timed assertion).
add_executable(watch_latency_win ${CMAKE_SOURCE_DIR}/bench/watch_latency_win.cpp)
target_link_libraries(watch_latency_win PRIVATE ${CVB_SYSTEM_LIBS})

# The status pipe's round trip beside a bare pipe echo, printed (no timed
# assertion; bench/status_bench gives the Linux figure).
add_executable(status_pipe_win ${CMAKE_SOURCE_DIR}/bench/status_pipe_win.cpp)
target_link_libraries(status_pipe_win PRIVATE ${CVB_SYSTEM_LIBS} cvb_sim)

# Under Wine the first process after a pause starts the prefix's system
# processes, which takes seconds on a busy machine: the 5 s default
# discovery time-out is too short.
set(CVB_DISCOVERY_TIMEOUT 120)

file(GLOB_RECURSE CVB_UNIT_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
list(FILTER CVB_UNIT_TESTS EXCLUDE REGEX "_(posix|win)_test\\.cpp$")
list(FILTER CVB_UNIT_TESTS EXCLUDE REGEX "/integration/")
# The randomized simulation is a target of its own on the Linux build.
list(FILTER CVB_UNIT_TESTS EXCLUDE REGEX "/simulation/")
list(FILTER CVB_UNIT_TESTS EXCLUDE REGEX "/wine_e2e/")
list(FILTER CVB_UNIT_TESTS EXCLUDE REGEX "/tests/console/")
add_executable(unit_tests ${CVB_UNIT_TESTS})
target_link_libraries(unit_tests PRIVATE cvb_sim GTest::gtest_main)
cvb_test_target(unit_tests)
# Under the 32-bit Wine every process start costs seconds (the Wine loader
# under qemu-i386, about 2-3 s on a busy machine), more than most tests run:
# the GoogleTest program TARGET runs as SHARDS tests of ctest, each a process
# running a share of its tests (GoogleTest's sharding; a shard's output names
# each failed test), not one process per test.  The tests of the list ALONE
# (full names) need a process of their own: each runs as a test of its own,
# left out of the shards.  PROPERTIES: more test properties.
function(cvb_sharded_tests target shards label timeout)
  cmake_parse_arguments(PARSE_ARGV 4 arg "" "" "ALONE;PROPERTIES")
  set(filter "*")
  if(arg_ALONE)
    list(JOIN arg_ALONE ":" alone)
    set(filter "-${alone}")
  endif()
  math(EXPR last_shard "${shards} - 1")
  foreach(shard RANGE ${last_shard})
    add_test(NAME ${target}.shard${shard} COMMAND ${target} --gtest_filter=${filter})
    set_tests_properties(${target}.shard${shard} PROPERTIES LABELS ${label} TIMEOUT ${timeout}
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${shard}" ${arg_PROPERTIES})
  endforeach()
  foreach(test ${arg_ALONE})
    add_test(NAME ${test} COMMAND ${target} --gtest_filter=${test})
    set_tests_properties(${test} PROPERTIES LABELS ${label} TIMEOUT ${timeout} ${arg_PROPERTIES})
  endforeach()
endfunction()
cvb_sharded_tests(unit_tests 4 unit ${CVB_TIMEOUT_WIN_UNIT_SHARD})

# Stand-ins for the Firebird client library, which no package of this
# machine offers for Windows (tests/win/fbclient_stand_in): fbclient.dll in
# fbclient-stand-in/ answers as the file fbclient-stand-in.txt beside it says;
# the one in fbclient-stand-in/incomplete/ lacks fb_interpret.  Neither sits
# beside the programs, so nothing finds them unless a test puts them there.
foreach(variant complete incomplete)
  set(target fbclient_stand_in_${variant})
  add_library(${target} SHARED tests/win/fbclient_stand_in/fbclient_stand_in.cpp
    tests/win/fbclient_stand_in/fbclient_${variant}.def)
  target_include_directories(${target} SYSTEM PRIVATE ${CVB_CLIENT_HEADERS})
  target_link_options(${target} PRIVATE -static)
  if(CVB_MINGW_TRIPLE MATCHES "^i686")
    # The ISC functions are __stdcall on i686 (isc_attach_database@24); the
    # .def exports them undecorated, as the real fbclient.dll does.
    target_link_options(${target} PRIVATE -Wl,--enable-stdcall-fixup)
  endif()
  set(folder ${CMAKE_BINARY_DIR}/fbclient-stand-in)
  if(variant STREQUAL incomplete)
    set(folder ${folder}/incomplete)
  endif()
  set_target_properties(${target} PROPERTIES OUTPUT_NAME fbclient PREFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${folder} ARCHIVE_OUTPUT_DIRECTORY ${folder}/lib)
endforeach()

# The MariaDB client (libmariadb.dll and its client_ed25519.dll login plugin,
# scripts/windows/libmariadb.sh) beside the test programs, where the default
# search finds it, when it was built: stripped as they ship (target
# mariadb_client_dlls; scripts/release.sh puts these very files into the zip).
set(CVB_LIBMARIADB_DIR "" CACHE PATH "Folder of a libmariadb.dll built for this target")
if(CVB_LIBMARIADB_DIR)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/libmariadb.dll ${CMAKE_BINARY_DIR}/client_ed25519.dll
    COMMAND ${CVB_STRIP} --strip-unneeded -o ${CMAKE_BINARY_DIR}/libmariadb.dll
            ${CVB_LIBMARIADB_DIR}/bin/libmariadb.dll
    COMMAND ${CVB_STRIP} --strip-unneeded -o ${CMAKE_BINARY_DIR}/client_ed25519.dll
            ${CVB_LIBMARIADB_DIR}/lib/mariadb/plugin/client_ed25519.dll
    DEPENDS ${CVB_LIBMARIADB_DIR}/bin/libmariadb.dll
            ${CVB_LIBMARIADB_DIR}/lib/mariadb/plugin/client_ed25519.dll
            ${CMAKE_CURRENT_LIST_FILE}
    VERBATIM)
  add_custom_target(mariadb_client_dlls ALL DEPENDS ${CMAKE_BINARY_DIR}/libmariadb.dll
    ${CMAKE_BINARY_DIR}/client_ed25519.dll)
endif()

file(GLOB_RECURSE CVB_WIN_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_win_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/*_contract.cpp)
file(GLOB CVB_WIN_TEST_HELPERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/win/*.cpp)
add_executable(win_tests ${CVB_WIN_TESTS} ${CVB_WIN_TEST_HELPERS})
target_link_libraries(win_tests PRIVATE ${CVB_SYSTEM_LIBS} cvb_sim GTest::gtest_main ws2_32 version)
cvb_test_target(win_tests)
# The sources that include winsock2.h, which must come before windows.h, are
# compiled on their own: another source of their batch may include windows.h.
set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/clients/mysql_client_win_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/clients/socket_cutter_win_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/clients/mysql_client_contract.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
add_dependencies(win_tests CvBackup_upt standin_win fbclient_stand_in_complete
  fbclient_stand_in_incomplete)
if(CVB_LIBMARIADB_DIR)
  add_dependencies(win_tests mariadb_client_dlls)
  target_compile_definitions(win_tests PRIVATE CVB_HAVE_LIBMARIADB=1)
endif()
target_compile_definitions(win_tests PRIVATE CVB_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  CVB_EXE_NAME="$<TARGET_FILE_NAME:CvBackup_upt>"
  CVB_STANDIN_NAME="$<TARGET_FILE_NAME:standin_win>")
# The Windows-layer tests share one Wine prefix and its service control
# manager: one at a time (the shards one after another, each running its
# tests in turn).
cvb_sharded_tests(win_tests 4 win ${CVB_TIMEOUT_WIN_SHARD}
  ALONE FirebirdClientSearch.NeverTakesALibraryFromTheCurrentFolderOrPath
  PROPERTIES RUN_SERIAL TRUE)

# Run by hand: the event's text reaches only the process's Unix stderr, so a
# script outside Wine checks it.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  add_test(NAME RunByHand.ReportsTheDispatcherFailureAsOneErrorEvent
    COMMAND ${CMAKE_COMMAND} "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
            -DEXE=$<TARGET_FILE:CvBackup_upt> -DWORK=${CMAKE_BINARY_DIR}/run-by-hand
            -P ${CMAKE_SOURCE_DIR}/tests/win/run_by_hand.cmake)
  set_tests_properties(RunByHand.ReportsTheDispatcherFailureAsOneErrorEvent PROPERTIES
    LABELS win RUN_SERIAL TRUE TIMEOUT ${CVB_TIMEOUT_WIN})
endif()

# The end to end tests under Wine's service manager (where the build has a
# Wine to run under: the emulator): the real CvBackup_upt.exe installed beside two stand-in
# sibling services, which it stops and starts with Wine's sc.exe.  Each test
# installs and removes services of the shared prefix: one at a time, label
# wine_e2e (scripts/windows/test.sh runs them after the win tests).
if(CMAKE_CROSSCOMPILING_EMULATOR)
  add_executable(standin_service tests/wine_e2e/standin_windows_service.cpp)
  target_link_libraries(standin_service PRIVATE advapi32)

  file(GLOB CVB_WINE_E2E_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/wine_e2e/*.cpp)
  list(FILTER CVB_WINE_E2E_SOURCES EXCLUDE REGEX "/standin_windows_service\\.cpp$")
  # The scenario driver, shared with the Linux acceptance tests.
  file(GLOB CVB_SCENARIO_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/scenario/*.cpp)
  add_executable(wine_e2e_tests ${CVB_WINE_E2E_SOURCES} ${CVB_SCENARIO_SOURCES}
    ${CMAKE_SOURCE_DIR}/tests/win/win_fixture.cpp)
  target_link_libraries(wine_e2e_tests PRIVATE ${CVB_SYSTEM_LIBS} cvb_sim GTest::gtest_main)
  cvb_test_target(wine_e2e_tests)
  # The service and the tests load the MariaDB client (libmariadb.dll, copied
  # into this folder above) and the installation gets the stand-in
  # fbclient.dll (fbclient-stand-in/) beside the service.
  add_dependencies(wine_e2e_tests CvBackup_upt standin_service fbclient_stand_in_complete)
  if(CVB_LIBMARIADB_DIR)
    add_dependencies(wine_e2e_tests mariadb_client_dlls)
  endif()
  target_compile_definitions(wine_e2e_tests PRIVATE
    CVB_EXE_NAME="$<TARGET_FILE_NAME:CvBackup_upt>"
    CVB_STANDIN_NAME="$<TARGET_FILE_NAME:standin_service>")
  gtest_discover_tests(wine_e2e_tests DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT ${CVB_DISCOVERY_TIMEOUT}
    PROPERTIES LABELS wine_e2e RUN_SERIAL TRUE TIMEOUT ${CVB_TIMEOUT_WINE_E2E})
endif()
