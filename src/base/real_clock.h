#pragma once

#include <condition_variable>
#include <ctime>
#include <mutex>

#include "base/clock.h"
#include "base/wall_clock.h"

namespace cvb {

// The clock of the running service, over std::chrono and the operating
// system's wall clock (SystemWallClock() in production).
// `time_scale` (0 < scale <= 1) makes every interval and pause of the program
// last `time_scale` times as long in real time, and lets the local time of day
// run 1/`time_scale` times as fast from the moment the clock was made, so that
// tests of the real executable see minutes of behaviour in seconds.
class RealClock : public Clock {
 public:
  explicit RealClock(WallClock& wall, double time_scale = 1.0);
  MonoTime Now() override;
  LocalTime LocalNow() override;
  void Sleep(Millis duration) override;
  bool WaitUntil(const std::function<bool()>& pred, std::optional<MonoTime> deadline) override;
  void Update(const std::function<void()>& change) override;

 private:
  WallClock& wall_;
  double scale_;
  std::chrono::steady_clock::time_point real_start_;
  std::time_t wall_start_;
  int wall_start_ms_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace cvb
