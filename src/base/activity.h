#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"

namespace cvb {

// What a component is doing now: its state, since when (the service clock's
// local time; empty before its first step) and what came of its last step
// (empty before one ended).
struct Activity {
  std::string state;
  std::optional<LocalTime> since;
  std::string last_outcome;
};

// A component's own note of its activity: set by the component's thread,
// read from any thread (the status, tests).
class ActivityNote {
 public:
  ActivityNote(Clock& clock, std::string idle)
      : clock_(clock), activity_{std::move(idle), {}, {}} {}

  // The component entered `state` now.
  void Enter(std::string state) {
    const LocalTime now = clock_.LocalNow();
    std::lock_guard<std::mutex> lock(mutex_);
    activity_.state = std::move(state);
    activity_.since = now;
  }
  // The step ended with `outcome`; the component is in `state` from now on
  // (since now, unless it already was).
  void Ended(std::string outcome, std::string state) {
    const LocalTime now = clock_.LocalNow();
    std::lock_guard<std::mutex> lock(mutex_);
    if (state != activity_.state || !activity_.since) activity_.since = now;
    activity_.state = std::move(state);
    activity_.last_outcome = std::move(outcome);
  }
  Activity Now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return activity_;
  }

 private:
  Clock& clock_;
  mutable std::mutex mutex_;
  Activity activity_;
};

}  // namespace cvb
