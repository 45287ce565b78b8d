#include <windows.h>

#include <ctime>

#include "base/wall_clock.h"

namespace cvb {

namespace {
class WindowsWallClock : public WallClock {
 public:
  void Now(std::time_t& seconds, int& millisecond) override {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    // 100 ns units since 1601-01-01; the Unix epoch lies 11644473600 s later.
    const unsigned long long ticks =
        (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    const unsigned long long ms = ticks / 10000ULL - 11644473600000ULL;
    seconds = static_cast<std::time_t>(ms / 1000ULL);
    millisecond = static_cast<int>(ms % 1000ULL);
  }

  // Windows' own reading of local time, with the time zone and its rules
  // as they stand at this moment: a change of zone or of its daylight-saving
  // rules counts from the next reading, without a restart.  The C runtime's
  // local time is not used: msvcrt caches the zone at its first use and
  // prefers a TZ variable of the environment, which Windows itself ignores.
  LocalTime ToLocal(std::time_t seconds, int millisecond) override {
    const unsigned long long ticks =
        (static_cast<unsigned long long>(seconds) + 11644473600ULL) * 10000000ULL +
        static_cast<unsigned long long>(millisecond) * 10000ULL;
    FILETIME utc_file{};
    utc_file.dwLowDateTime = static_cast<DWORD>(ticks);
    utc_file.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    SYSTEMTIME utc{};
    SYSTEMTIME local{};
    DYNAMIC_TIME_ZONE_INFORMATION zone{};
    TIME_ZONE_INFORMATION year_rules{};
    if (!FileTimeToSystemTime(&utc_file, &utc)) return {};
    // The zone's rules for the year of the instant (a zone's daylight-saving
    // rules change over the years); the current rules when the system has
    // none by year.
    const bool by_year = GetDynamicTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID &&
                         GetTimeZoneInformationForYear(utc.wYear, &zone, &year_rules);
    if (!SystemTimeToTzSpecificLocalTime(by_year ? &year_rules : nullptr, &utc, &local)) {
      local = utc;
    }
    LocalTime result;
    result.year = local.wYear;
    result.month = local.wMonth;
    result.day = local.wDay;
    result.hour = local.wHour;
    result.minute = local.wMinute;
    result.second = local.wSecond;
    result.millisecond = millisecond;
    result.weekday = local.wDayOfWeek;
    return result;
  }
};
}  // namespace

WallClock& SystemWallClock() {
  static WindowsWallClock clock;
  return clock;
}

}  // namespace cvb
