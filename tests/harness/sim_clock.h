#pragma once

// The simulated clock: virtual time for tests.
//
// Time stands still while any attached thread runs.  It moves only when every
// attached thread is blocked in one of the clock's waits (Sleep, WaitUntil,
// RunFor, ...), and then jumps straight to the earliest deadline among the
// waiters and wakes that one waiter.  Waiters with the same deadline are woken
// one at a time, in the order they started waiting.  A test that drives the
// service through a night therefore runs in milliseconds, the same way every
// time.
//
// Threads:
//  - The thread that constructs the clock (the test) is attached.
//  - Every other thread that waits on the clock must be attached too: start it
//    with cvb::StartClockThread(clock, body), which attaches it in the creator
//    and detaches it when body ends.  A thread that waits without being
//    attached corrupts the count (time may move while an attached thread
//    still runs); when more threads wait than are attached, the clock aborts
//    with a diagnostic.
//  - When every attached thread waits and none has a deadline, nothing can
//    ever wake them: the clock prints a diagnostic to stderr and aborts (a
//    hanging test is worse).
//  - A thread that blocks outside the clock (std::thread::join, a real
//    condition variable, a lock held across a clock wait) stops time for
//    everybody.  To wait for threads, use WaitForDetachedThreads().  When
//    nothing at all happens on the clock for a minute of real time while some
//    thread waits on it, a watchdog prints a diagnostic and aborts.
//
// Typical use:
//
//   cvb::test::SimClock clock;                   // t = 0, local 2024-03-05 14:07:09
//   cvb::MainLoop loop(clock, report);
//   cvb::StartClockThread(clock, [&] { loop.Run(); });
//   ...
//   clock.RunFor(cvb::Millis(3000));            // everything due until t = 3000 has run
//   EXPECT_EQ(...);
//   clock.Shutdown();                            // unwinds the loop thread, waits for it
//
// Shutdown() must run before the objects that other threads use are destroyed
// (call it at the end of the test or first thing in the fixture's destructor);
// the destructor calls it too.
//
// Waiting predicates run under the clock's lock and must not call Update(),
// Sleep() or WaitUntil(); calling Now() and LocalNow() is fine.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace cvb::test {

// Builds a LocalTime from a calendar date and time of day (no time zone, no
// daylight saving); the weekday is computed.
LocalTime MakeLocalTime(int year, int month, int day, int hour, int minute, int second,
                        int millisecond = 0);
// A local date and time as milliseconds since 1970-01-01 00:00 local, and back.
std::int64_t LocalMillis(const LocalTime& t);
LocalTime FromLocalMillis(std::int64_t ms);

class SimClock : public Clock {
 public:
  // The default start: Tuesday 2024-03-05 14:07:09.000 local time.
  static LocalTime DefaultStart();

  // Monotonic time starts at 0; local time starts at `local_start`.
  explicit SimClock(LocalTime local_start = DefaultStart());
  // Shuts the clock down (see Shutdown()).
  ~SimClock() override;
  SimClock(const SimClock&) = delete;
  SimClock& operator=(const SimClock&) = delete;

  // --- Clock -----------------------------------------------------------------
  MonoTime Now() override;
  // Local start + elapsed time + every ShiftLocalTime so far.
  LocalTime LocalNow() override;
  // Blocks for `duration` of simulated time; a duration <= 0 returns at once.
  void Sleep(Millis duration) override;
  bool WaitUntil(const std::function<bool()>& pred, std::optional<MonoTime> deadline) override;
  void Update(const std::function<void()>& change) override;
  void AttachThread() override;
  void DetachThread() override;

  // --- Test helpers (for the test thread) ------------------------------------
  // Lets `duration` of simulated time pass: returns at Now() == start +
  // duration, once everything due until then has run and every other
  // attached thread is blocked again.  Waiters due at that very moment run
  // before RunFor returns.  RunFor(Millis(0)) just lets the other threads run
  // until they are all blocked.
  void RunFor(Millis duration);
  // Lets time pass, one event at a time, until `condition` holds (checked on
  // the test thread whenever every other thread is blocked) or `limit` has
  // passed.  Returns whether `condition` held.
  bool RunUntil(const std::function<bool()>& condition, Millis limit);
  // Time elapsed since the clock was made (== Now().time_since_epoch()).
  Millis Elapsed();

  // Makes the local date and time of day jump by `delta` (forwards or back)
  // without moving monotonic time, as a wall clock that is set or skips
  // 00:00:00 does.
  void ShiftLocalTime(Millis delta);
  // Makes the local date and time jump to `local` (monotonic time unchanged).
  void SetLocalTime(const LocalTime& local);

  // How late a wait of an attached thread ends, as a real sleep or timer does
  // (timer resolution, a loaded or stalled machine): `asked` is the duration
  // the caller asked for, `due` the moment it asked to wake; the result
  // (clamped to >= 0) is added to that moment.  Applies to every later Sleep
  // and to every later WaitUntil with a deadline in the future (a wake-up by
  // Update comes on time).  Called on the waiting thread, under the clock's
  // lock: it must not call the clock.  Empty (the default): waits end exactly.
  using Overshoot = std::function<Millis(Millis asked, MonoTime due)>;
  void SetOvershoot(Overshoot overshoot);

  // Ends the simulation: every current and later wait of every thread throws
  // ClockShutdown (no wait of the caller), then blocks until every other
  // attached thread has detached.  Idempotent.
  void Shutdown();
  // Blocks the test thread until every other attached thread has detached
  // (while it waits, time moves as in RunFor).
  void WaitForDetachedThreads();
  // Number of attached threads, the test thread included.
  int AttachedThreads();
  // Real time without any activity on the clock, while a thread waits on it,
  // after which the watchdog aborts the test (default one minute; 0 = never).
  void SetStallLimit(std::chrono::milliseconds real_time);

 private:
  struct Waiter;
  enum class Order { kNormal, kLast };

  // The core of every wait.  `order` kLast lets waiters with the same
  // deadline run first (RunFor); `obey_shutdown` false keeps the wait going
  // after Shutdown (WaitForDetachedThreads).
  bool Wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& pred,
            std::optional<MonoTime> deadline, Order order, bool obey_shutdown);
  void WakeLocked(Waiter& w);
  void WakeAllLocked();
  // When every attached thread is blocked, moves time to the earliest
  // deadline and wakes its waiter; aborts on a deadlock.
  void AdvanceLocked();
  [[noreturn]] void AbortLocked(const char* what);
  std::optional<MonoTime> NextDeadlineLocked() const;
  // `due` moved on by the overshoot (deadlines in the past stay as they are).
  MonoTime LateLocked(MonoTime due);
  void Watchdog();

  std::mutex mutex_;
  std::atomic<std::int64_t> now_ms_{0};
  std::atomic<std::int64_t> local_offset_ms_{0};
  const std::int64_t local_start_ms_;  // milliseconds since 1970-01-01 00:00 local
  std::vector<Waiter*> waiters_;
  std::uint64_t next_seq_ = 0;
  int attached_ = 1;
  int blocked_ = 0;
  bool shutdown_ = false;
  Overshoot overshoot_;

  // The stall watchdog: a real-time thread that is not attached.
  std::uint64_t activity_ = 0;  // counts every call that reaches the lock
  std::chrono::milliseconds stall_limit_{60'000};
  bool watchdog_stop_ = false;
  std::condition_variable watchdog_cv_;
  std::thread watchdog_;
};

}  // namespace cvb::test
