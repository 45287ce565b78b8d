/*
 * Reads the time with gettimeofday and splits it into local calendar fields with localtime_r,
 * behind one clock object shared by the process.
 */
#include "base/wall_clock.h"

#include <sys/time.h>

#include <ctime>

namespace cvb {

namespace {
class PosixWallClock : public WallClock {
 public:
  void Now(std::time_t& seconds, int& millisecond) override {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    seconds = tv.tv_sec;
    // Cut, not rounded: 999999 microseconds give 999, never 1000.
    millisecond = static_cast<int>(tv.tv_usec / 1000);
  }

  LocalTime ToLocal(std::time_t seconds, int millisecond) override {
    std::tm tm{};
    localtime_r(&seconds, &tm);
    LocalTime t;
    // tm counts years from 1900 and months from 0.
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    t.millisecond = millisecond;
    t.weekday = tm.tm_wday;
    return t;
  }
};
}  // namespace

WallClock& SystemWallClock() {
  static PosixWallClock clock;
  return clock;
}

}  // namespace cvb
