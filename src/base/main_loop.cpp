#include "base/main_loop.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

namespace cvb {

namespace {

struct TimerData {
  Millis interval{0};
  bool enabled = false;
  std::shared_ptr<const std::function<void()>> on_timer;
  bool armed = false;
  MonoTime due{};         // end of the current period, when armed
  std::uint64_t seq = 0;  // order of arming, to order timers due together
};

struct SentWork {
  std::function<void()> fn;
  MonoTime queued{};
  std::uint64_t seq = 0;
  bool started = false;
  bool done = false;
  bool ran = false;
  std::exception_ptr error;
};

// What the loop does next: quit, run sent work, run a timer's tick, or wait
// (until `deadline`, when a timer is armed).
struct Next {
  bool quit = false;
  std::shared_ptr<SentWork> work;
  std::shared_ptr<const std::function<void()>> tick;
  bool ticked = false;
  std::optional<MonoTime> deadline;
};

}  // namespace

// The loop's data.  Lock order: the clock's wait lock, then `mutex`; nothing
// calls into the clock while holding `mutex`.  Changes that the loop must see
// are made inside clock.Update so that its idle wait wakes up.
struct MainLoop::State {
  Clock* clock = nullptr;
  std::function<void(const std::string&)> report_failure;

  std::mutex mutex;
  bool alive = true;  // false once the MainLoop is destroyed
  bool quit = false;
  bool wake = false;  // something changed since the loop last looked
  std::optional<std::thread::id> loop_thread;
  std::map<std::uint64_t, TimerData> timers;
  std::deque<std::shared_ptr<SentWork>> sent;
  std::uint64_t next_timer_id = 1;
  std::uint64_t next_seq = 0;
  // Only for a sender whose clock was shut down while the loop ran its work.
  std::condition_variable sent_done;

  void Arm(TimerData& t, MonoTime now) {
    t.armed = t.enabled && t.interval.count() > 0;
    if (t.armed) {
      t.due = now + t.interval;
      t.seq = next_seq++;
    }
  }

  // The ready item that became due first at `now`: sent work, taken off the
  // queue, or a timer's tick, its period moved on; with neither, the time the
  // next timer becomes due (none: no timer is armed).
  Next Pick(MonoTime now) {
    Next next;
    std::lock_guard<std::mutex> lock(mutex);
    if (quit) {
      next.quit = true;
      return next;
    }
    wake = false;

    TimerData* timer = nullptr;
    for (auto& [id, t] : timers) {
      if (!t.armed) continue;
      if (t.due <= now) {
        if (!timer || std::tie(t.due, t.seq) < std::tie(timer->due, timer->seq)) timer = &t;
      } else if (!next.deadline || t.due < *next.deadline) {
        next.deadline = t.due;
      }
    }
    const SentWork* first = sent.empty() ? nullptr : sent.front().get();
    if (first &&
        (!timer || std::tie(first->queued, first->seq) < std::tie(timer->due, timer->seq))) {
      next.work = sent.front();
      sent.pop_front();
      next.work->started = true;
    } else if (timer) {
      // One tick for every period that ran out; the next period ends on the
      // timer's grid after now.
      const auto periods = (now - timer->due) / timer->interval + 1;
      timer->due += periods * timer->interval;
      next.tick = timer->on_timer;
      next.ticked = true;
    }
    return next;
  }

  // Runs work sent from another thread and hands its outcome to the sender.
  void RunSent(std::shared_ptr<SentWork> work) {
    std::exception_ptr error;
    try {
      work->fn();
    } catch (...) {
      error = std::current_exception();
    }
    // What the work holds goes here, outside any lock; the failure and the
    // work itself are handed over whole, so that after `done` only the
    // sender touches them.
    work->fn = nullptr;
    clock->Update([&] {
      std::lock_guard<std::mutex> lock(mutex);
      work->error = std::move(error);
      work->ran = true;
      work->done = true;
      work.reset();
      sent_done.notify_all();
    });
  }

  // Runs a timer's handler; an ordinary failure is reported and the timer
  // goes on ticking.
  void RunTick(const std::shared_ptr<const std::function<void()>>& tick) {
    if (!tick || !*tick) return;
    try {
      (*tick)();
    } catch (const std::exception& e) {
      if (report_failure) report_failure(e.what());
    }
  }

  // Marks every queued piece of work as not run and wakes its sender.  The
  // work's functions go to `drop`, to be destroyed outside the locks.
  void CancelSentLocked(std::vector<std::function<void()>>& drop) {
    for (auto& work : sent) {
      drop.push_back(std::move(work->fn));
      work->done = true;
    }
    sent.clear();
    sent_done.notify_all();
  }
};

MainLoop::MainLoop(Clock& clock, std::function<void(const std::string&)> report_failure)
    : clock_(clock), state_(std::make_shared<State>()) {
  state_->clock = &clock;
  state_->report_failure = std::move(report_failure);
}

MainLoop::~MainLoop() {
  State& s = *state_;
  std::vector<std::function<void()>> drop;
  clock_.Update([&] {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.quit = true;
    s.alive = false;
    s.CancelSentLocked(drop);
  });
}

void MainLoop::Run() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.loop_thread = std::this_thread::get_id();
  }
  // However Run ends, work still queued is answered "not run".
  struct Leave {
    Clock& clock;
    State& s;
    ~Leave() {
      std::vector<std::function<void()>> drop;
      clock.Update([&] {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.loop_thread.reset();
        s.CancelSentLocked(drop);
      });
    }
  } leave{clock_, s};

  for (;;) {
    Next next = s.Pick(clock_.Now());
    if (next.quit) return;
    if (next.work) {
      s.RunSent(std::move(next.work));
    } else if (next.ticked) {
      s.RunTick(next.tick);
    } else {
      clock_.WaitUntil(
          [&] {
            std::lock_guard<std::mutex> lock(s.mutex);
            return s.quit || s.wake;
          },
          next.deadline);
    }
  }
}

void MainLoop::Quit() {
  State& s = *state_;
  clock_.Update([&] {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.quit = true;
    s.wake = true;
  });
}

bool MainLoop::Send(std::function<void()> fn) {
  // Keeps the loop's data alive for a sender that outlasts the loop.
  const std::shared_ptr<State> keep = state_;
  State& s = *keep;
  Clock& clock = clock_;
  bool on_loop_thread = false;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.quit) return false;
    on_loop_thread = s.loop_thread == std::this_thread::get_id();
  }
  if (on_loop_thread) {
    fn();
    return true;
  }

  auto work = std::make_shared<SentWork>();
  work->fn = std::move(fn);
  const MonoTime now = clock.Now();
  bool queued = false;
  clock.Update([&] {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.quit) return;
    work->queued = now;
    work->seq = s.next_seq++;
    s.sent.push_back(work);
    s.wake = true;
    queued = true;
  });
  if (!queued) return false;

  try {
    clock.WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(s.mutex);
          return work->done;
        },
        std::nullopt);
  } catch (...) {
    // The clock was shut down (tests): take the work back if it has not
    // started; otherwise let it finish, since it may use the caller's data.
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!work->started) {
      for (auto it = s.sent.begin(); it != s.sent.end(); ++it) {
        if (*it == work) {
          s.sent.erase(it);
          break;
        }
      }
    } else {
      s.sent_done.wait(lock, [&] { return work->done; });
    }
    throw;
  }
  if (work->error) std::rethrow_exception(work->error);
  return work->ran;
}

// Applies `change(state, now)` under the loop's lock; the change returns
// whether the loop must look again.  After the loop is gone only the data
// changes.
template <class Change>
void Timer::ChangeTimers(Change change) {
  const std::shared_ptr<MainLoop::State>& state = state_;
  Clock* clock = nullptr;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->alive) {
      change(*state, MonoTime{});
      return;
    }
    clock = state->clock;
  }
  const MonoTime now = clock->Now();
  clock->Update([&] {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (change(*state, now)) state->wake = true;
  });
}

Timer::Timer(MainLoop& loop, Millis interval, bool enabled, std::function<void()> on_timer)
    : state_(loop.state_) {
  TimerData data;
  data.interval = std::max(interval, Millis(0));
  data.enabled = enabled;
  data.on_timer = std::make_shared<const std::function<void()>>(std::move(on_timer));
  const MonoTime now = loop.clock().Now();
  loop.clock().Update([&] {
    std::lock_guard<std::mutex> lock(state_->mutex);
    id_ = state_->next_timer_id++;
    state_->Arm(data, now);
    state_->timers.emplace(id_, std::move(data));
    state_->wake = true;
  });
}

Timer::~Timer() {
  // The handler is destroyed here, outside the locks (unless the loop is
  // running it right now, in which case the loop drops it afterwards).
  std::shared_ptr<const std::function<void()>> drop;
  ChangeTimers([&](MainLoop::State& s, MonoTime) {
    auto it = s.timers.find(id_);
    if (it != s.timers.end()) {
      drop = std::move(it->second.on_timer);
      s.timers.erase(it);
    }
    return true;
  });
}

Millis Timer::Interval() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->timers.at(id_).interval;
}

void Timer::SetInterval(Millis interval) {
  interval = std::max(interval, Millis(0));
  ChangeTimers([&](MainLoop::State& s, MonoTime now) {
    TimerData& t = s.timers.at(id_);
    if (t.interval == interval) return false;
    t.interval = interval;
    s.Arm(t, now);
    return true;
  });
}

bool Timer::Enabled() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->timers.at(id_).enabled;
}

void Timer::SetEnabled(bool enabled) {
  ChangeTimers([&](MainLoop::State& s, MonoTime now) {
    TimerData& t = s.timers.at(id_);
    if (t.enabled == enabled) return false;
    t.enabled = enabled;
    s.Arm(t, now);
    return true;
  });
}

void Timer::SetOnTimer(std::function<void()> on_timer) {
  auto handler = std::make_shared<const std::function<void()>>(std::move(on_timer));
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->timers.at(id_).on_timer.swap(handler);
  // `handler`, now the old one, is released after the lock (declared first).
}

}  // namespace cvb
