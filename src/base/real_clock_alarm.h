#pragma once

// An alarm on the real clock, for a bound on a call into a library that
// waits on the network in real time (the simulated clock cannot stand in for
// the library's own waits).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace cvb {

// Calls `ring` once, on a thread of its own, when `after` has passed since
// construction, unless the alarm goes first.  Going waits for a `ring` under
// way to return.
class RealClockAlarm {
 public:
  RealClockAlarm(std::chrono::milliseconds after, std::function<void()> ring);
  ~RealClockAlarm();
  RealClockAlarm(const RealClockAlarm&) = delete;
  RealClockAlarm& operator=(const RealClockAlarm&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;  // last: starts once everything above is made
};

}  // namespace cvb
