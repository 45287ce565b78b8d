# A time limit for every test (ctest's TIMEOUT property), by kind, so that a
# test that hangs fails under its own name within minutes instead of holding
# the whole run until the CI's limit ends it.  Each limit is several times
# what the slowest test of its kind takes on a busy two-core machine; the
# sanitizer builds run the same tests three times as long.  The scripts give
# ctest a --timeout as well, for a test registered without one.
if(CVB_SANITIZE)
  set(CVB_TIMEOUT_SCALE 3)
else()
  set(CVB_TIMEOUT_SCALE 1)
endif()
# Linux: the core on fakes and the simulated clock (unit; the script checks
# too), the randomized simulation (sim: a shard of the case numbers per test), the Linux
# layer with real processes and folders (posix), the real executable against
# the test servers (integration).
math(EXPR CVB_TIMEOUT_UNIT "120 * ${CVB_TIMEOUT_SCALE}")
math(EXPR CVB_TIMEOUT_SIM "600 * ${CVB_TIMEOUT_SCALE}")
# The checks of the static-check scripts run each script some twenty times
# over a copy of the whole tree: 75 s of CPU, and 230 s of wall time on a
# two-core machine busy with the other lanes' builds.
set(CVB_TIMEOUT_SCRIPT_CHECK 900)
math(EXPR CVB_TIMEOUT_POSIX "300 * ${CVB_TIMEOUT_SCALE}")
math(EXPR CVB_TIMEOUT_INTEGRATION "900 * ${CVB_TIMEOUT_SCALE}")
# Windows, under the 32-bit Wine (its programs under qemu-i386): a shard of
# the portable unit suite or of the Windows-layer tests (a quarter of either in
# one process, see cmake/windows.cmake), the Windows layer's test run by hand
# (the real executable under Wine's service manager), the end-to-end tests
# beside stand-in services.
set(CVB_TIMEOUT_WIN_UNIT_SHARD 1200)
set(CVB_TIMEOUT_WIN_SHARD 1200)
set(CVB_TIMEOUT_WIN 300)
set(CVB_TIMEOUT_WINE_E2E 300)
