#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <mutex>

namespace cvb {

// The service's status as the service control manager sees it, and the
// control requests: the host's defaults, since the program attaches no
// handler for stop, pause, continue or shutdown.
//
// Controller() is called on the dispatcher thread (by the control handler)
// and only queues the code; HandleRequests() runs on the service thread and
// answers the codes one at a time, in the order they came.
class ServiceControls {
 public:
  // Controls accepted once the start has finished: stop, pause and continue,
  // shutdown (together 7).  None while the start is pending.
  static constexpr DWORD kAccepted =
      SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
  // The wait hint sent with every status report.
  static constexpr DWORD kWaitHint = 5000;
  // The service-specific exit code of a start that failed (its reason is in
  // the event log), reported with ERROR_SERVICE_SPECIFIC_ERROR: the service
  // manager counts the stop as a failure and its recovery restarts it.
  static constexpr DWORD kStartFailedExitCode = 1;

  // `report` hands a status to the service control manager
  // (SetServiceStatus); tests record it.
  explicit ServiceControls(std::function<void(const SERVICE_STATUS&)> report);
  ~ServiceControls();
  ServiceControls(const ServiceControls&) = delete;
  ServiceControls& operator=(const ServiceControls&) = delete;

  void ReportStartPending();
  void ReportRunning();
  // Stopped, without an error code.
  void ReportStopped();
  // Stopped after a start that failed: ERROR_SERVICE_SPECIFIC_ERROR with
  // kStartFailedExitCode.
  void ReportStartFailed();

  // Queues a control code for the service thread.
  void Controller(DWORD code);

  // Answers queued control codes until a stop or a system shutdown, which it
  // reports stop-pending before it returns: stop-pending, then the caller
  // reports stopped.  Pause reports pause-pending then paused, continue
  // continue-pending then running, interrogate the current status again;
  // any other code is ignored.
  void HandleRequests();

  DWORD State();

 private:
  void Report(DWORD state, DWORD specific_exit_code = 0);

  std::function<void(const SERVICE_STATUS&)> report_;
  // The codes queued for the service thread, and their signal.
  struct Queue;
  std::unique_ptr<Queue> queue_;
  std::mutex mutex_;  // guards state_ and checkpoint_
  DWORD state_ = SERVICE_STOPPED;
  DWORD checkpoint_ = 0;
};

}  // namespace cvb
