/*
 * Runs program time faster than real time by a scale: readings divide the real time elapsed by it
 * and waits multiply by it, so at 0.5 a 60 s sleep takes 30 s. Waiters and Update share one mutex
 * and condition variable.
 */
#include "service/real_clock.h"

#include <cmath>
#include <thread>

namespace cvb {

namespace {
using RealDuration = std::chrono::steady_clock::duration;
}  // namespace

// A scale outside (0, 1], or NaN, becomes 1.0, so Now never divides by zero.
RealClock::RealClock(double time_scale)
    : scale_(time_scale > 0 && time_scale <= 1 ? time_scale : 1.0),
      real_start_(std::chrono::steady_clock::now()) {
  WallClockNow(wall_start_, wall_start_ms_);
}

MonoTime RealClock::Now() {
  const auto real = std::chrono::steady_clock::now() - real_start_;
  const auto scaled = std::chrono::duration<double, std::milli>(real) / scale_;
  return MonoTime(Millis(static_cast<Millis::rep>(scaled.count())));
}

LocalTime RealClock::LocalNow() {
  if (scale_ == 1.0) {
    std::time_t seconds;
    int ms;
    WallClockNow(seconds, ms);
    return ToLocalTime(seconds, ms);
  }
  // A scaled clock runs the time of day faster from the moment it was made.
  const long long elapsed_ms = Now().time_since_epoch().count() + wall_start_ms_;
  // The starting milliseconds are carried in: 700 plus 600 elapsed gives one second more and 300
  // ms.
  return ToLocalTime(wall_start_ + static_cast<std::time_t>(elapsed_ms / 1000),
                     static_cast<int>(elapsed_ms % 1000));
}

void RealClock::Sleep(Millis duration) {
  if (duration.count() <= 0) return;
  std::this_thread::sleep_for(
      std::chrono::duration_cast<RealDuration>(std::chrono::duration<double, std::milli>(
          static_cast<double>(duration.count()) * scale_)));
}

// False means the deadline passed with `pred` still false. `pred` runs under the mutex, so it must
// not call Update.
bool RealClock::WaitUntil(const std::function<bool()>& pred, std::optional<MonoTime> deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!deadline) {
    cv_.wait(lock, pred);
    return true;
  }
  const auto real_deadline =
      real_start_ + std::chrono::duration_cast<RealDuration>(std::chrono::duration<double, std::milli>(
                        static_cast<double>(deadline->time_since_epoch().count()) * scale_));
  return cv_.wait_until(lock, real_deadline, pred);
}

void RealClock::Update(const std::function<void()>& change) {
  {
    // Changing under the mutex keeps a waiter from missing the wake-up between its test and its
    // sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    change();
  }
  cv_.notify_all();
}

}  // namespace cvb
