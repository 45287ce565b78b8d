#pragma once

#include <ctime>

#include "base/clock.h"

namespace cvb {

// The operating system's calendar: the current wall-clock time and its
// reading as local calendar time.  The real clock takes it from the platform
// layer, so that the core calls no platform function itself.
class WallClock {
 public:
  virtual ~WallClock() = default;
  // The current wall-clock time: seconds since the epoch and the millisecond.
  virtual void Now(std::time_t& seconds, int& millisecond) = 0;
  // Seconds since the epoch as local calendar time.
  virtual LocalTime ToLocal(std::time_t seconds, int millisecond) = 0;
};

// The system's wall clock (platform layer); lives as long as the process.
WallClock& SystemWallClock();

}  // namespace cvb
