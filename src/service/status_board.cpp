/*
 * Gathers what the service's threads report into one status value behind a mutex. Each reporter
 * passes a small change to Report(), which takes the time, applies the change under the lock and
 * then calls the listener. Failure texts pass through MaskAddress before they are stored, so
 * readers get the masked form. Snapshot() hands out a copy, which the caller can complete without
 * touching the board.
 */
#include "service/status_board.h"

#include <utility>

#include "log/activity_log.h"

namespace cvb {

StatusBoard::StatusBoard(Clock& clock, std::string central_address)
    : clock_(clock), central_address_(std::move(central_address)) {
  status_.central_server = MaskAddress(central_address_, central_address_);
}

void StatusBoard::SetListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = std::move(listener);
}

template <typename Change>
void StatusBoard::Report(Change change) {
  const LocalTime now = clock_.LocalNow();
  // The listener is copied under the lock and called after it is released: it may then take a
  // Snapshot(), which would deadlock on this non-recursive mutex otherwise, and SetListener() can
  // replace it meanwhile.
  std::function<void()> listener;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    change(status_, now);
    listener = listener_;
  }
  if (listener) listener();
}

void StatusBoard::Identify(std::string version, std::string platform, std::uint32_t pid,
                           std::string settings_path) {
  Report([&](ServiceStatus& s, const LocalTime& now) {
    // Moving out of the captured parameters is sound because Report() runs the change exactly
    // once, before it returns.
    s.version = std::move(version);
    s.platform = std::move(platform);
    s.pid = pid;
    s.settings_path = std::move(settings_path);
    s.started = now;
  });
}

void StatusBoard::ServiceStarting() {
  Report([](ServiceStatus& s, const LocalTime& now) { s.started = now; });
}

void StatusBoard::ConfigurationRead(std::string config_path) {
  Report([&](ServiceStatus& s, const LocalTime&) { s.config_path = std::move(config_path); });
}

void StatusBoard::ChangeSeen() {
  Report([](ServiceStatus& s, const LocalTime& now) {
    s.change.seen = now;
    s.change.outcome = ChangeOutcome::kHandling;
    // The previous change's end is dropped, so that a change being handled never shows an older
    // finish time.
    s.change.done.reset();
  });
}

void StatusBoard::ChangeHandled(ChangeOutcome outcome) {
  Report([&](ServiceStatus& s, const LocalTime& now) {
    s.change.outcome = outcome;
    s.change.done = now;
    // Kept apart from the change itself: the next ChangeSeen() resets outcome and end, but this
    // moment stays for the report.
    if (outcome == ChangeOutcome::kBackupStopped) s.last_update_stop = now;
  });
}

void StatusBoard::TaskWaitBegan(TaskWaiter waiter, int asked) {
  Report([&](ServiceStatus& s, const LocalTime& now) {
    s.task_wait.waiting = true;
    s.task_wait.waiter = waiter;
    s.task_wait.since = now;
    // Counting goes on from `asked`: a wait that begins with 1 and sees two more probes, answered
    // or failed, shows 3.
    s.task_wait.questions = asked;
  });
}

void StatusBoard::TaskWaitEnded() {
  // Only the flag falls; the start and the question count of the wait remain readable until the
  // next one begins.
  Report([](ServiceStatus& s, const LocalTime&) { s.task_wait.waiting = false; });
}

void StatusBoard::ProbeAnswered(bool task_running) {
  Report([&](ServiceStatus& s, const LocalTime& now) {
    s.probe.at = now;
    s.probe.task_running = task_running;
    s.probe.failure.clear();
    if (s.task_wait.waiting) ++s.task_wait.questions;
  });
}

void StatusBoard::ProbeFailed(const std::string& failure) {
  const std::string masked = MaskAddress(failure, central_address_);
  Report([&](ServiceStatus& s, const LocalTime& now) {
    s.probe.at = now;
    s.probe.task_running = false;
    s.probe.failure = masked;
    s.last_failure = masked;
    if (s.task_wait.waiting) ++s.task_wait.questions;
  });
}

void StatusBoard::PollBegan() {
  Report([](ServiceStatus& s, const LocalTime& now) {
    s.poll.last_tick = now;
    s.poll.result = PollResult::kRunning;
    s.poll.failure.clear();
    s.poll.next_due.reset();
  });
}

void StatusBoard::PollEnded(PollResult result, const std::string& failure, Millis next_in) {
  const std::string masked = MaskAddress(failure, central_address_);
  Report([&](ServiceStatus& s, const LocalTime& now) {
    s.poll.result = result;
    s.poll.failure = masked;
    // A poll that ends without a failure text leaves the last failure in place, whichever step
    // reported it.
    if (!masked.empty()) s.last_failure = masked;
    s.poll.next_due = LocalAfter(now, next_in);
  });
}

void StatusBoard::RequestsMarked() {
  Report([](ServiceStatus& s, const LocalTime&) { ++s.poll.carried_out; });
}

void StatusBoard::NightlyBegan(std::uint32_t old_pid) {
  Report([&](ServiceStatus& s, const LocalTime& now) {
    s.nightly.in_progress = true;
    s.nightly.last_at = now;
    s.nightly.attempts = 0;
    s.nightly.old_pid = old_pid;
    // Zero until NightlyEnded(); the state report skips a restart with a zero id, so one under way
    // is not reported as completed.
    s.nightly.new_pid = 0;
  });
}

void StatusBoard::NightlyAttempt(int attempt) {
  Report([&](ServiceStatus& s, const LocalTime&) { s.nightly.attempts = attempt; });
}

void StatusBoard::NightlyEnded(std::uint32_t new_pid) {
  Report([&](ServiceStatus& s, const LocalTime&) {
    s.nightly.in_progress = false;
    s.nightly.new_pid = new_pid;
  });
}

void StatusBoard::WatchdogStarted() {
  Report([](ServiceStatus& s, const LocalTime& now) {
    ++s.watchdog.starts;
    s.watchdog.last_start = now;
  });
}

void StatusBoard::FailureNoted(const std::string& failure) {
  const std::string masked = MaskAddress(failure, central_address_);
  Report([&](ServiceStatus& s, const LocalTime&) { s.last_failure = masked; });
}

ServiceStatus StatusBoard::Snapshot() const {
  const LocalTime now = clock_.LocalNow();
  std::lock_guard<std::mutex> lock(mutex_);
  ServiceStatus s = status_;
  s.now = now;
  // Worked out from the same `now` on the copy, so both times agree even when midnight passes
  // during the call.
  s.nightly.next_midnight = NextMidnight(now);
  return s;
}

}  // namespace cvb
