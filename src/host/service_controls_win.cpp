/*
 * Hands control codes from the thread that receives them to the one that answers, and turns each
 * state into a SERVICE_STATUS for the callback. Controller() fills the queue, HandleRequests()
 * drains it, and both it and the public report methods go through Report(). Queue and state have
 * separate mutexes, so queueing a code does not wait for a report.
 */
#include "host/service_controls_win.h"

#include <condition_variable>
#include <deque>

namespace cvb {

struct ServiceControls::Queue {
  std::mutex mutex;
  std::condition_variable queued;
  std::deque<DWORD> codes;
};

ServiceControls::ServiceControls(std::function<void(const SERVICE_STATUS&)> report)
    : report_(std::move(report)), queue_(std::make_unique<Queue>()) {}

// Defined here because unique_ptr needs the complete Queue to delete it.
ServiceControls::~ServiceControls() = default;

void ServiceControls::Report(DWORD state, DWORD specific_exit_code) {
  SERVICE_STATUS status{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
                         state == SERVICE_PAUSE_PENDING || state == SERVICE_CONTINUE_PENDING;
    // Two start-pending reports from 0 carry 1 and 2; running then resets it to 0.
    checkpoint_ = pending ? checkpoint_ + 1 : 0;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : kAccepted;
    status.dwWin32ExitCode = specific_exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = specific_exit_code;
    status.dwCheckPoint = checkpoint_;
    status.dwWaitHint = kWaitHint;
  }
  // Called with mutex_ released, so the callback can use State() without deadlock.
  report_(status);
}

void ServiceControls::ReportStartPending() { Report(SERVICE_START_PENDING); }
void ServiceControls::ReportRunning() { Report(SERVICE_RUNNING); }
void ServiceControls::ReportStopped() { Report(SERVICE_STOPPED); }
void ServiceControls::ReportStartFailed() { Report(SERVICE_STOPPED, kStartFailedExitCode); }

DWORD ServiceControls::State() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void ServiceControls::Controller(DWORD code) {
  {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    queue_->codes.push_back(code);
  }
  queue_->queued.notify_one();
}

void ServiceControls::HandleRequests() {
  for (;;) {
    DWORD code = 0;
    {
      std::unique_lock<std::mutex> lock(queue_->mutex);
      // The predicate covers spurious wakeups and codes queued before this wait began.
      queue_->queued.wait(lock, [this] { return !queue_->codes.empty(); });
      code = queue_->codes.front();
      queue_->codes.pop_front();
    }
    switch (code) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        // Codes queued behind the stop stay unanswered once this returns.
        Report(SERVICE_STOP_PENDING);
        return;
      case SERVICE_CONTROL_PAUSE:
        Report(SERVICE_PAUSE_PENDING);
        Report(SERVICE_PAUSED);
        break;
      case SERVICE_CONTROL_CONTINUE:
        Report(SERVICE_CONTINUE_PENDING);
        Report(SERVICE_RUNNING);
        break;
      case SERVICE_CONTROL_INTERROGATE:
        // State() releases mutex_ before Report() locks it again; the mutex is not recursive.
        Report(State());
        break;
      default:
        break;  // any other code is ignored
    }
  }
}

}  // namespace cvb
