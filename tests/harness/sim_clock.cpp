/*
 * Turns blocking calls into jumps of a virtual millisecond counter. The waits meet in Wait, which
 * queues a record on the caller's stack, counts it as blocked and calls AdvanceLocked, so the last
 * thread to block moves the time itself and wakes one waiter. Update, DetachThread and Shutdown
 * instead wake everybody to re-check. One mutex guards the waiter list, the counts and the flags,
 * and methods ending in Locked need it held; the current time and the local offset are atomics
 * read without it. The calendar helpers convert between dates and milliseconds for the local time.
 */
#include "harness/sim_clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>
#include <tuple>

namespace cvb::test {

namespace {

constexpr std::int64_t kMsPerDay = 24LL * 60 * 60 * 1000;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(int year, int month, int day) {
  // Years are counted from March, which puts the leap day last and January and February in the
  // year before. For 2024-03-05: era 5, yoe 24, mp 0, doy 4, doe 8770, so 5 * 146097 + 8770 -
  // 719468 = 19787 days.
  const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

LocalTime FromMillis(std::int64_t ms) {
  std::int64_t days = ms / kMsPerDay;
  std::int64_t rest = ms % kMsPerDay;
  // The remainder takes the sign of ms, so moments before 1970 borrow a day: -1 becomes day -1
  // with 86,399,999 ms left, 1969-12-31 23:59:59.999.
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  LocalTime t;
  t.year = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
  t.month = static_cast<int>(m);
  t.day = static_cast<int>(d);
  t.hour = static_cast<int>(rest / 3'600'000);
  t.minute = static_cast<int>(rest / 60'000 % 60);
  t.second = static_cast<int>(rest / 1000 % 60);
  t.millisecond = static_cast<int>(rest % 1000);
  // days % 7 may be as low as -6, so 11 (4 for Thursday plus a week) keeps the sum positive. Day
  // 19787 gives (5 + 11) % 7 = 2, Tuesday.
  t.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return t;
}

std::int64_t ToMillis(const LocalTime& t) {
  return DaysFromCivil(t.year, t.month, t.day) * kMsPerDay + t.hour * 3'600'000LL +
         t.minute * 60'000LL + t.second * 1000LL + t.millisecond;
}

}  // namespace

LocalTime MakeLocalTime(int year, int month, int day, int hour, int minute, int second,
                        int millisecond) {
  LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.millisecond = millisecond;
  // The trip through milliseconds fills in the weekday and carries overflow: hour 24 becomes 00 of
  // the next day.
  return FromMillis(ToMillis(t));
}

std::int64_t LocalMillis(const LocalTime& t) { return ToMillis(t); }
LocalTime FromLocalMillis(std::int64_t ms) { return FromMillis(ms); }

// One blocked call of a wait.  `woken` is set by whoever lets it re-check
// (Update, a detaching thread, the time advance); until then it counts as
// blocked.  `timed_out` is set only by the time advance.
struct SimClock::Waiter {
  std::optional<MonoTime> deadline;
  Order order = Order::kNormal;
  std::uint64_t seq = 0;
  std::thread::id thread;
  bool woken = true;
  bool timed_out = false;
  std::condition_variable cv;
};

LocalTime SimClock::DefaultStart() { return MakeLocalTime(2024, 3, 5, 14, 7, 9, 0); }

// The watchdog thread starts here and uses the other members at once, so watchdog_ has to stay the
// last member declared.
SimClock::SimClock(LocalTime local_start)
    : local_start_ms_(ToMillis(local_start)), watchdog_([this] { Watchdog(); }) {}

SimClock::~SimClock() {
  Shutdown();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watchdog_stop_ = true;
    watchdog_cv_.notify_all();
  }
  // Joined without the lock, which the watchdog needs to see the flag and leave.
  watchdog_.join();
}

// Takes no lock, so a predicate that already runs under the mutex can call this without
// deadlocking.
MonoTime SimClock::Now() { return MonoTime(Millis(now_ms_.load(std::memory_order_acquire))); }

LocalTime SimClock::LocalNow() {
  return FromMillis(local_start_ms_ + now_ms_.load(std::memory_order_acquire) +
                    local_offset_ms_.load(std::memory_order_acquire));
}

Millis SimClock::Elapsed() { return Now().time_since_epoch(); }

void SimClock::Sleep(Millis duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (duration.count() <= 0) {
    if (shutdown_) throw ClockShutdown{};
    return;
  }
  Wait(lock, nullptr, LateLocked(Now() + duration), Order::kNormal, true);
}

bool SimClock::WaitUntil(const std::function<bool()>& pred, std::optional<MonoTime> deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (deadline) deadline = LateLocked(*deadline);
  return Wait(lock, pred, deadline, Order::kNormal, true);
}

void SimClock::SetOvershoot(Overshoot overshoot) {
  std::lock_guard<std::mutex> lock(mutex_);
  overshoot_ = std::move(overshoot);
}

MonoTime SimClock::LateLocked(MonoTime due) {
  const MonoTime now = Now();
  if (!overshoot_ || due <= now) return due;
  return due + std::max(overshoot_(due - now, due), Millis(0));
}

void SimClock::Update(const std::function<void()>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++activity_;
  change();
  // A woken waiter counts as running, so time cannot move before each one has checked its
  // predicate and returned or blocked again.
  WakeAllLocked();
}

void SimClock::AttachThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++activity_;
  ++attached_;
}

void SimClock::DetachThread() {
  // Everything happens under the lock, the wake-up included, so that a test
  // thread that sees the last detach may destroy the clock at once.
  std::lock_guard<std::mutex> lock(mutex_);
  ++activity_;
  --attached_;
  // Lets WaitForDetachedThreads re-check its count. If this was the last running thread, the
  // waiters blocking again bring on the next time advance.
  WakeAllLocked();
}

void SimClock::RunFor(Millis duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  // kLast also keeps a duration of 0 from returning at once: the wait blocks and ends after the
  // others due now have run.
  Wait(lock, nullptr, Now() + std::max(duration, Millis(0)), Order::kLast, true);
}

bool SimClock::RunUntil(const std::function<bool()>& condition, Millis limit) {
  const MonoTime end = Now() + std::max(limit, Millis(0));
  RunFor(Millis(0));
  for (;;) {
    if (condition()) return true;
    const MonoTime now = Now();
    if (now >= end) return false;
    MonoTime target = end;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // RunFor has just returned with the other attached threads blocked, so the earliest deadline
      // is the next event and no change of condition is stepped over.
      const std::optional<MonoTime> next = NextDeadlineLocked();
      if (next && *next < target) target = std::max(*next, now);
    }
    RunFor(target - now);
  }
}

void SimClock::ShiftLocalTime(Millis delta) {
  local_offset_ms_.fetch_add(delta.count(), std::memory_order_acq_rel);
}

void SimClock::SetLocalTime(const LocalTime& local) {
  // Replaces all earlier shifts. With 60,000 ms elapsed, setting the time one hour past the start
  // stores 3,600,000 - 60,000 = 3,540,000.
  local_offset_ms_.store(
      ToMillis(local) - local_start_ms_ - now_ms_.load(std::memory_order_acquire),
      std::memory_order_release);
}

void SimClock::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = true;
    WakeAllLocked();
  }
  WaitForDetachedThreads();
}

void SimClock::WaitForDetachedThreads() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Ignores shutdown because Shutdown itself waits here. The one thread left is the caller.
  // Without a deadline, kLast only chooses the label in the diagnostic.
  Wait(
      lock, [this] { return attached_ <= 1; }, std::nullopt, Order::kLast, false);
}

int SimClock::AttachedThreads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return attached_;
}

void SimClock::SetStallLimit(std::chrono::milliseconds real_time) {
  std::lock_guard<std::mutex> lock(mutex_);
  stall_limit_ = real_time;
  watchdog_cv_.notify_all();
}

void SimClock::Watchdog() {
  std::unique_lock<std::mutex> lock(mutex_);
  std::uint64_t seen = activity_;
  while (!watchdog_stop_) {
    const std::chrono::milliseconds limit = stall_limit_;
    const bool stopped =
        watchdog_cv_.wait_for(lock, limit.count() > 0 ? limit : std::chrono::milliseconds(1000),
                              [&] { return watchdog_stop_ || stall_limit_ != limit; });
    if (stopped && watchdog_stop_) return;
    // Activity is compared once per window, so the abort comes between one and two limits after
    // the last activity. blocked_ > 0 spares a test that merely computes for long without any
    // thread waiting. A limit of 0 polls each second and never aborts.
    if (!stopped && limit.count() > 0 && activity_ == seen && blocked_ > 0) {
      AbortLocked(
          "stall: nothing happened on the clock for the stall limit of real time while a thread "
          "waits on it; another attached thread is blocked outside the clock (a join, a lock, a "
          "real condition variable?) or busy for ever");
    }
    seen = activity_;
  }
}

bool SimClock::Wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& pred,
                    std::optional<MonoTime> deadline, Order order, bool obey_shutdown) {
  if (obey_shutdown && shutdown_) throw ClockShutdown{};
  if (pred && pred()) return true;
  if (order == Order::kNormal && deadline && *deadline <= Now()) return false;

  Waiter w;
  w.deadline = deadline;
  w.order = order;
  w.seq = next_seq_++;
  w.thread = std::this_thread::get_id();
  // The list points into this stack frame; remove, declared after w, takes the pointer out before
  // w is destroyed, on a throw as well.
  waiters_.push_back(&w);
  // Every way out of this function holds the lock.
  struct Remove {
    std::vector<Waiter*>& waiters;
    Waiter* w;
    ~Remove() { waiters.erase(std::find(waiters.begin(), waiters.end(), w)); }
  } remove{waiters_, &w};

  for (;;) {
    ++activity_;
    w.woken = false;
    w.timed_out = false;
    ++blocked_;
    // May choose this very waiter; woken is then already true and the wait below does not block.
    AdvanceLocked();
    w.cv.wait(lock, [&] { return w.woken; });
    // Shutdown wins over a true predicate, and a true predicate wins over a timeout at the same
    // moment.
    if (obey_shutdown && shutdown_) throw ClockShutdown{};
    if (pred && pred()) return true;
    if (w.timed_out) return false;
  }
}

void SimClock::WakeLocked(Waiter& w) {
  if (w.woken) return;
  w.woken = true;
  // The waker lowers the count, not the woken thread. Otherwise another thread could block first,
  // find everyone blocked and move time while this one is about to run.
  --blocked_;
  w.cv.notify_one();
}

void SimClock::WakeAllLocked() {
  for (Waiter* w : waiters_) WakeLocked(*w);
}

std::optional<MonoTime> SimClock::NextDeadlineLocked() const {
  std::optional<MonoTime> next;
  for (const Waiter* w : waiters_) {
    if (!w->woken && w->deadline && (!next || *w->deadline < *next)) next = w->deadline;
  }
  return next;
}

void SimClock::AdvanceLocked() {
  if (shutdown_) return;
  if (blocked_ > attached_) {
    AbortLocked(
        "more threads wait than are attached: a thread waits on the simulated clock without "
        "being attached (start it with cvb::StartClockThread, or call AttachThread before "
        "starting it)");
  }
  if (blocked_ < attached_ || attached_ == 0) return;

  // Every attached thread waits: wake the waiter with the earliest deadline.
  Waiter* best = nullptr;
  for (Waiter* w : waiters_) {
    if (w->woken || !w->deadline) continue;
    // Order is compared before seq, so a RunFor that began waiting first still yields to a Sleep
    // due at the same moment.
    if (!best || std::tie(*w->deadline, w->order, w->seq) <
                     std::tie(*best->deadline, best->order, best->seq)) {
      best = w;
    }
  }
  if (!best) {
    AbortLocked(
        "deadlock: every attached thread waits and none has a deadline, so nothing can wake "
        "them");
  }
  if (*best->deadline > Now()) {
    now_ms_.store(best->deadline->time_since_epoch().count(), std::memory_order_release);
  }
  best->timed_out = true;
  WakeLocked(*best);
}

void SimClock::AbortLocked(const char* what) {
  std::ostringstream out;
  out << "\nSimClock: " << what << ".\n  t = " << Now().time_since_epoch().count()
      << " ms, attached threads: " << attached_ << ", blocked: " << blocked_ << "\n";
  for (const Waiter* w : waiters_) {
    out << "  thread " << w->thread << ": "
        << (w->order == Order::kLast ? "RunFor/WaitForDetachedThreads" : "Sleep/WaitUntil");
    if (w->deadline) {
      out << ", deadline t = " << w->deadline->time_since_epoch().count() << " ms";
    } else {
      out << ", no deadline";
    }
    out << (w->woken ? ", woken\n" : ", blocked\n");
  }
  std::cerr << out.str() << std::flush;
  std::abort();
}

}  // namespace cvb::test
