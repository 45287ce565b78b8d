#pragma once

// The still clock: time that never moves by itself, for tests (and
// benchmarks) whose code under test reads the date but never waits.

#include <deque>
#include <mutex>

#include "base/clock.h"
#include "harness/sim_clock.h"

namespace cvb::test {

// Now() stays at the start of the timeline; LocalNow() hands out the queued
// local times one by one and then keeps repeating the last (by default
// 05/03/2024 14:07:09, the simulated clock's start); waits and sleeps return
// at once.
class StillClock : public Clock {
 public:
  StillClock() : StillClock(MakeLocalTime(2024, 3, 5, 14, 7, 9)) {}
  explicit StillClock(LocalTime now) { times_.push_back(now); }
  // Queues the local times the next calls of LocalNow() return.
  void QueueLocal(std::deque<LocalTime> times) {
    std::lock_guard<std::mutex> lock(mutex_);
    times_ = std::move(times);
  }
  MonoTime Now() override { return MonoTime{}; }
  LocalTime LocalNow() override {
    std::lock_guard<std::mutex> lock(mutex_);
    const LocalTime t = times_.front();
    if (times_.size() > 1) times_.pop_front();
    return t;
  }
  void Sleep(Millis) override {}
  bool WaitUntil(const std::function<bool()>& pred, std::optional<MonoTime>) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return pred();
  }
  void Update(const std::function<void()>& change) override {
    std::lock_guard<std::mutex> lock(mutex_);
    change();
  }

 private:
  std::mutex mutex_;
  std::deque<LocalTime> times_;
};

}  // namespace cvb::test
