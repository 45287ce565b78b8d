#pragma once

#include <condition_variable>
#include <ctime>
#include <mutex>

#include "base/clock.h"

namespace cvb {

// The clock of the running service, over std::chrono and the operating system.
// `time_scale` (0 < scale <= 1) makes every interval and pause of the program
// last `time_scale` times as long in real time, and lets the local time of day
// run 1/`time_scale` times as fast from the moment the clock was made, so that
// tests of the real executable see minutes of behaviour in seconds.
class RealClock : public Clock {
 public:
  explicit RealClock(double time_scale = 1.0);
  MonoTime Now() override;
  LocalTime LocalNow() override;
  void Sleep(Millis duration) override;
  bool WaitUntil(const std::function<bool()>& pred, std::optional<MonoTime> deadline) override;
  void Update(const std::function<void()>& change) override;

 private:
  double scale_;
  std::chrono::steady_clock::time_point real_start_;
  std::time_t wall_start_;
  int wall_start_ms_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

// Converts seconds since the epoch to local calendar time (platform layer).
LocalTime ToLocalTime(std::time_t seconds, int millisecond);
// The current wall-clock time (platform layer).
void WallClockNow(std::time_t& seconds, int& millisecond);

}  // namespace cvb
