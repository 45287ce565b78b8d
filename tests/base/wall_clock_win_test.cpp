// The wall clock's local time is Windows' own (GetLocalTime, the time-zone
// API) at every reading; a TZ variable of the C runtime does not change it.
#include "base/wall_clock.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace cvb {
namespace {

// Reads the wall clock between two readings of GetLocalTime that fall in
// the same second, and compares it with them (retried at a turn of the
// second).
void ExpectAgreesWithGetLocalTime() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    SYSTEMTIME before{};
    SYSTEMTIME after{};
    GetLocalTime(&before);
    std::time_t seconds = 0;
    int millisecond = 0;
    SystemWallClock().Now(seconds, millisecond);
    const LocalTime local = SystemWallClock().ToLocal(seconds, millisecond);
    GetLocalTime(&after);
    if (before.wSecond != after.wSecond || before.wMinute != after.wMinute) continue;
    EXPECT_EQ(local.year, before.wYear);
    EXPECT_EQ(local.month, before.wMonth);
    EXPECT_EQ(local.day, before.wDay);
    EXPECT_EQ(local.hour, before.wHour);
    EXPECT_EQ(local.minute, before.wMinute);
    EXPECT_EQ(local.second, before.wSecond);
    EXPECT_EQ(local.weekday, before.wDayOfWeek);
    return;
  }
  ADD_FAILURE() << "no two readings of GetLocalTime in the same second";
}

TEST(WindowsWallClock, LocalTimeIsWindowsOwn) { ExpectAgreesWithGetLocalTime(); }

// A zone that Windows does not use, 7 h 30 min away from any real one, in
// the C runtime's TZ variable: the clock still reads Windows' local time.
TEST(WindowsWallClock, ATzVariableChangesNothing) {
  ASSERT_EQ(_putenv_s("TZ", "XYZ-7:30"), 0);
  _tzset();
  ExpectAgreesWithGetLocalTime();
  ASSERT_EQ(_putenv_s("TZ", ""), 0);
  _tzset();
}

// A fixed instant: 2024-03-05 14:07:09.250 UTC reads as the zone Windows has
// for it (the prefix's, whatever it is).
TEST(WindowsWallClock, AFixedInstantReadsAsTheSystemZoneSaysIt) {
  const std::time_t seconds = 1709647629;  // 2024-03-05T14:07:09Z
  SYSTEMTIME utc{2024, 3, 2, 5, 14, 7, 9, 250};
  SYSTEMTIME expected{};
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &expected));
  const LocalTime local = SystemWallClock().ToLocal(seconds, 250);
  EXPECT_EQ(local.year, expected.wYear);
  EXPECT_EQ(local.month, expected.wMonth);
  EXPECT_EQ(local.day, expected.wDay);
  EXPECT_EQ(local.hour, expected.wHour);
  EXPECT_EQ(local.minute, expected.wMinute);
  EXPECT_EQ(local.second, 9);
  EXPECT_EQ(local.millisecond, 250);
  EXPECT_EQ(local.weekday, expected.wDayOfWeek);
}

}  // namespace
}  // namespace cvb
