#pragma once

#include <atomic>

#include "base/clock.h"

namespace cvb {

// A component's stop, raised once from the service's stop and seen by its
// handler: a pause of the handler ends at once when the flag is raised, so a
// stop never waits for the rest of a long pause (a wait for a backup task
// asks every minute, for as long as the task runs).
class StopFlag {
 public:
  explicit StopFlag(Clock& clock) : clock_(clock) {}

  // Raises the flag and wakes the pauses under way.
  void Raise() {
    clock_.Update([this] { raised_.store(true); });
  }
  bool Raised() const { return raised_.load(); }

  // Pauses for `duration`; false when the flag was raised before it ran out.
  bool Pause(Millis duration) {
    return clock_.SleepUnless(duration, [this] { return raised_.load(); });
  }

 private:
  Clock& clock_;
  std::atomic<bool> raised_{false};
};

}  // namespace cvb
