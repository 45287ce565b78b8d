#include "base/real_clock.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace cvb {

namespace {
using RealDuration = std::chrono::steady_clock::duration;

// Real time that `ms` of program time take.  Rounded up, so that a wait for a
// deadline never ends before Now() has reached it (Now() rounds down).
RealDuration ToReal(long long ms, double scale) {
  return std::chrono::ceil<RealDuration>(
      std::chrono::duration<double, std::milli>(static_cast<double>(ms) * scale));
}
}  // namespace

RealClock::RealClock(WallClock& wall, double time_scale)
    : wall_(wall),
      scale_(time_scale > 0 && time_scale <= 1 ? time_scale : 1.0),
      real_start_(std::chrono::steady_clock::now()) {
  wall_.Now(wall_start_, wall_start_ms_);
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
    wall_.Now(seconds, ms);
    return wall_.ToLocal(seconds, ms);
  }
  // A scaled clock runs the time of day faster from the moment it was made.
  const long long elapsed_ms = Now().time_since_epoch().count() + wall_start_ms_;
  return wall_.ToLocal(wall_start_ + static_cast<std::time_t>(elapsed_ms / 1000),
                       static_cast<int>(elapsed_ms % 1000));
}

void RealClock::Sleep(Millis duration) {
  if (duration.count() <= 0) return;
  const MonoTime end = Now() + duration;
  for (MonoTime now = Now(); now < end; now = Now()) {
    std::this_thread::sleep_for(ToReal((end - now).count(), scale_));
  }
}

bool RealClock::WaitUntil(const std::function<bool()>& pred, std::optional<MonoTime> deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!deadline) {
    cv_.wait(lock, pred);
    return true;
  }
  // The deadline is in program time: the wait ends only when Now() has
  // reached it, whatever rounding the conversion to real time does.
  auto real_deadline = real_start_ + ToReal(deadline->time_since_epoch().count(), scale_);
  for (;;) {
    if (pred()) return true;
    if (Now() >= *deadline) return false;
    if (cv_.wait_until(lock, real_deadline) == std::cv_status::timeout) {
      real_deadline =
          std::max(real_deadline, std::chrono::steady_clock::now()) + std::chrono::microseconds(50);
    }
  }
}

void RealClock::Update(const std::function<void()>& change) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    change();
  }
  cv_.notify_all();
}

}  // namespace cvb
