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

  LocalTime ToLocal(std::time_t seconds, int millisecond) override {
    std::tm tm{};
    const __time64_t t = seconds;
    (void)_localtime64_s(&tm, &t);
    LocalTime local;
    local.year = tm.tm_year + 1900;
    local.month = tm.tm_mon + 1;
    local.day = tm.tm_mday;
    local.hour = tm.tm_hour;
    local.minute = tm.tm_min;
    local.second = tm.tm_sec;
    local.millisecond = millisecond;
    local.weekday = tm.tm_wday;
    return local;
  }
};
}  // namespace

WallClock& SystemWallClock() {
  static WindowsWallClock clock;
  return clock;
}

}  // namespace cvb
