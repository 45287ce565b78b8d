# The fleet console (cvbackup_console): a program of its own for the central
# site, Linux only, over the project's MariaDB client code (cvb_core's
# clients/mysql_*), Debian's cpp-httplib (with OpenSSL) and libsodium.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CVB_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(CVB_SODIUM REQUIRED IMPORTED_TARGET libsodium)

set(CVB_CONSOLE_DIR ${CMAKE_SOURCE_DIR}/src/console)
add_library(cvb_console STATIC
  ${CVB_CONSOLE_DIR}/console_settings.cpp
  ${CVB_CONSOLE_DIR}/console_server.cpp
  ${CVB_CONSOLE_DIR}/fleet_view.cpp
  ${CVB_CONSOLE_DIR}/html.cpp
  ${CVB_CONSOLE_DIR}/operators.cpp)
target_include_directories(cvb_console PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_include_directories(cvb_console SYSTEM PUBLIC /usr/include/mariadb)
target_link_libraries(cvb_console PUBLIC ${CVB_SYSTEM_LIBS} PkgConfig::CVB_HTTPLIB
  PkgConfig::CVB_SODIUM Threads::Threads)

add_executable(cvbackup_console ${CVB_CONSOLE_DIR}/cvbackup_console.cpp)
target_link_libraries(cvbackup_console PRIVATE cvb_console)

# Unit tests (no server): escaping, settings, operators, the list's parameters.
add_executable(console_unit_tests ${CMAKE_SOURCE_DIR}/tests/console/console_unit_test.cpp)
target_link_libraries(console_unit_tests PRIVATE cvb_console GTest::gtest_main)
cvb_test_target(console_unit_tests)
gtest_discover_tests(console_unit_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit)

# Against the MariaDB test server: the HTTP-level tests and the test in a
# real browser (Debian's chromium, headless).  They share the integration
# tests' lock: they clear the central tables those tests use.
add_executable(console_integration_tests
  ${CMAKE_SOURCE_DIR}/tests/console/console_http_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/console/console_browser_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/console/console_tls_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/console/console_fixture.cpp)
target_link_libraries(console_integration_tests PRIVATE cvb_console cvb_sim GTest::gtest_main)
cvb_test_target(console_integration_tests)
# The report rows are written with designated initializers that name only
# what a case needs.
target_compile_options(console_integration_tests PRIVATE -Wno-missing-field-initializers)
target_compile_definitions(console_integration_tests PRIVATE
  CVB_BINARY_DIR="${CMAKE_BINARY_DIR}" CVB_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(console_integration_tests cvbackup_console)
gtest_discover_tests(console_integration_tests DISCOVERY_MODE PRE_TEST PROPERTIES
  LABELS integration RESOURCE_LOCK real_processes TIMEOUT 300)

# The benchmark (bench/console_bench.cpp, built with the others): a page
# beside the bare queries of the same rows, through the C API.
if(TARGET console_bench)
  target_link_libraries(console_bench PRIVATE cvb_console mariadb)
endif()
