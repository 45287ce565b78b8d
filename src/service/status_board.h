#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "base/clock.h"
#include "service/service_status.h"

namespace cvb {

// The board the handlers and components report into, and the status
// server reads: a few narrow calls, each taking the time from the service's
// clock; any thread.  Failure texts are masked as the activity log masks
// them.  A listener hears of every change (systemd's status line).
class StatusBoard {
 public:
  StatusBoard(Clock& clock, std::string central_address);

  // Called after every change, outside the board's lock, on the reporting
  // thread: it must be quick and must not call the board's reporters.
  void SetListener(std::function<void()> listener);

  // The identity, once at the start.
  void Identify(std::string version, std::string platform, std::uint32_t pid,
                std::string settings_path);
  void ConfigurationRead(std::string config_path);
  // The start handler began: the service's start time from now on.
  void ServiceStarting();

  void ChangeSeen();
  void ChangeHandled(ChangeOutcome outcome);

  // `asked`: the questions that already found the task running.
  void TaskWaitBegan(TaskWaiter waiter, int asked = 0);
  void TaskWaitEnded();

  void ProbeAnswered(bool task_running);
  void ProbeFailed(const std::string& failure);

  void PollBegan();
  void PollEnded(PollResult result, const std::string& failure, Millis next_in);
  // A tick's restart was given and its requests marked handled (counted as
  // they are marked, so that the report made in the same tick counts them).
  void RequestsMarked();

  void NightlyBegan(std::uint32_t old_pid);
  void NightlyAttempt(int attempt);
  void NightlyEnded(std::uint32_t new_pid);

  void WatchdogStarted();

  // A failure that escaped a handler or a step not reported above.
  void FailureNoted(const std::string& failure);

  // Everything reported so far, `now` and the next midnight filled in; the
  // folders and siblings are the caller's to add.
  ServiceStatus Snapshot() const;

 private:
  template <typename Change>
  void Report(Change change);

  Clock& clock_;
  const std::string central_address_;
  mutable std::mutex mutex_;
  ServiceStatus status_;
  std::function<void()> listener_;
};

// Runs `end` when the scope is left, also by a failure: the end of a wait
// or of a handler reaches the board however the handler ends.
class StatusScope {
 public:
  explicit StatusScope(std::function<void()> end) : end_(std::move(end)) {}
  ~StatusScope() {
    try {
      end_();
    } catch (...) {  // a report never adds a failure of its own
    }
  }
  StatusScope(const StatusScope&) = delete;
  StatusScope& operator=(const StatusScope&) = delete;

 private:
  std::function<void()> end_;
};

}  // namespace cvb
