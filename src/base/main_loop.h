#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"

namespace cvb {

class Timer;

// The main thread's loop: delivers every timer tick and every hand-over from
// another thread (Send) one at a time, never entering a handler again while
// one runs.  A timer whose period ran out once or several times while the loop
// was busy ticks once when it is free; missed periods are not made up.
// Ready items (due timers, sent work) are served in the order they became
// due: a timer at the end of its period, sent work when it was sent.
//
// Every wait goes through the clock (WaitUntil/Update), so the loop runs the
// same way on the simulated clock as on the real one.
class MainLoop {
 public:
  // `report_failure` receives the message of a failure that escaped a timer
  // handler; the timer goes on ticking.
  MainLoop(Clock& clock, std::function<void(const std::string&)> report_failure);
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Runs on the calling thread until Quit(); a handler that is running when
  // Quit() comes is finished first.  Work sent but not yet run when the loop
  // ends is not run (its Send returns false).  A failure that is not a
  // std::exception (ClockShutdown in tests) escapes Run.
  void Run();
  // Asks Run() to return; callable from any thread.
  void Quit();

  // Runs `fn` on the loop's thread and waits until it has returned.  A failure
  // raised by `fn` is raised again here.  Returns false without running `fn`
  // when the loop has quit.  Called on the loop's own thread, runs `fn` inline.
  bool Send(std::function<void()> fn);

  Clock& clock() { return clock_; }

 private:
  friend class Timer;
  struct State;
  Clock& clock_;
  std::shared_ptr<State> state_;
};

// A timer of the main loop, with the semantics the service relies on: setting
// Interval or Enabled to the value it has changes nothing and leaves a running
// period alone; a different value stops the timer and, if it is enabled, arms
// it anew, so the next tick comes one full interval later.  Periods run on the
// timer's own grid from the moment it was armed.  Settable from any thread;
// ticks come on the loop's thread.  An interval of 0 never ticks.  A timer
// may be destroyed at any time, from any thread, also after its loop (a
// handler already running goes on to its end).
class Timer {
 public:
  Timer(MainLoop& loop, Millis interval, bool enabled, std::function<void()> on_timer);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  Millis Interval() const;
  void SetInterval(Millis interval);
  bool Enabled() const;
  void SetEnabled(bool enabled);
  void SetOnTimer(std::function<void()> on_timer);

 private:
  friend class MainLoop;
  // Applies `change(state, now)` to the loop's data and wakes the loop when
  // the change says so.
  template <class Change>
  void ChangeTimers(Change change);

  std::shared_ptr<MainLoop::State> state_;
  std::uint64_t id_;
};

}  // namespace cvb
