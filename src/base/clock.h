#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

namespace cvb {

using Millis = std::chrono::milliseconds;
using MonoTime = std::chrono::time_point<std::chrono::steady_clock, Millis>;

// A local calendar date and time of day, as the regional settings show it.
struct LocalTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int weekday = 0;  // 0 = Sunday
};

// Thrown out of every wait of a clock that has been shut down (tests only), so
// that loops which never end on their own (the nightly thread, watch threads)
// unwind.  Deliberately not a std::exception: handlers that catch ordinary
// failures must not swallow it.
struct ClockShutdown {};

// All time and every blocking wait of the core goes through a Clock, so that
// the simulated clock can drive the program through hours in milliseconds.
//
// Waiting state is guarded by the clock's own lock: a predicate passed to
// WaitUntil is evaluated with that lock held, and any state it reads must be
// changed only inside Update(), which runs under the same lock and wakes the
// waiters afterwards.
class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time, for timers and deadlines.
  virtual MonoTime Now() = 0;
  // Local date and time of day, for the activity log and the nightly restart.
  virtual LocalTime LocalNow() = 0;

  // Blocks the calling thread for `duration`.
  virtual void Sleep(Millis duration) = 0;

  // Blocks the calling thread for `duration`, or until `wake()` holds (a stop
  // cutting a handler's pause short); false when it woke early.  A sleep, as
  // far as the thread is concerned: only the way out differs.
  virtual bool SleepUnless(Millis duration, const std::function<bool()>& wake) {
    return !WaitUntil(wake, Now() + duration);
  }

  // Blocks until `pred()` holds or `deadline` (when given) has passed.
  // Returns the last value of `pred()`.
  virtual bool WaitUntil(const std::function<bool()>& pred, std::optional<MonoTime> deadline) = 0;

  // Runs `change` under the wait lock, then wakes every waiter to re-check.
  virtual void Update(const std::function<void()>& change) = 0;

  // A thread that takes part in timing: the simulated clock advances only
  // when every attached thread is blocked in one of its waits.  The creator
  // attaches a thread before starting it; the thread detaches when it ends.
  virtual void AttachThread() {}
  virtual void DetachThread() {}
};

// Starts `body` on a new detached thread that takes part in `clock`'s timing:
// the thread is attached here, in the caller, and detaches itself from the
// clock when `body` has returned or unwound.  A failure that escapes `body`
// (ClockShutdown included) ends the thread without any report.
void StartClockThread(Clock& clock, std::function<void()> body);

// A thread started as StartClockThread starts one, which its owner waits for:
// Join() (and the destructor) return once `body` has returned or unwound.
// The wait goes through the clock, so that the simulated clock goes on while
// the owner waits; whatever makes `body` return is the owner's to arrange
// first.
class ClockThread {
 public:
  ClockThread(Clock& clock, std::function<void()> body);
  ~ClockThread() { Join(); }
  ClockThread(const ClockThread&) = delete;
  ClockThread& operator=(const ClockThread&) = delete;

  void Join();

 private:
  Clock& clock_;
  bool done_ = false;   // guarded by the clock's wait lock
  std::thread thread_;  // last: starts once everything above is made
};

}  // namespace cvb
