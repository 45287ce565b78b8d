#pragma once

#include <deque>
#include <mutex>

#include "base/clock.h"
#include "sim/sim_clock.h"

namespace cvb::testing_clock {

// A clock that never moves by itself: LocalNow() hands out the queued local
// times one by one and then keeps repeating the last; waits return at once.
class StubClock : public Clock {
 public:
  explicit StubClock(LocalTime now) { times_.push_back(now); }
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

// A local time on the simulated clock's calendar (weekday filled in).
inline LocalTime At(int year, int month, int day, int hour, int minute, int second) {
  return sim::MakeLocalTime(year, month, day, hour, minute, second);
}

}  // namespace cvb::testing_clock
