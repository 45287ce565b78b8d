#pragma once

// Forwards to the one still clock of the test harness.
#include "sim/still_clock.h"

namespace cvb::testing_clock {

using StubClock = sim::StillClock;

// A local time on the simulated clock's calendar (weekday filled in).
inline LocalTime At(int year, int month, int day, int hour, int minute, int second) {
  return sim::MakeLocalTime(year, month, day, hour, minute, second);
}

}  // namespace cvb::testing_clock
