/*
 * A thread waits out the delay, then rings unless the destructor's flag ended the wait first.
 */
#include "base/real_clock_alarm.h"

#include <utility>

namespace cvb {

RealClockAlarm::RealClockAlarm(std::chrono::milliseconds after, std::function<void()> ring)
    : thread_([this, after, ring = std::move(ring)] {
        {
          std::unique_lock<std::mutex> lock(mutex_);
          if (changed_.wait_for(lock, after, [this] { return done_; })) return;
        }
        // Runs with the mutex released; an exception escaping it would terminate the process.
        ring();
      }) {}

RealClockAlarm::~RealClockAlarm() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  changed_.notify_one();
  thread_.join();
}

}  // namespace cvb
