/*
 * Runs a thread that pauses a second per pass and, when midnight_ finds a restart due, stops and
 * starts the application server until its process id changes. Run repeats Pass, which calls
 * RestartAppServer; a pause that returns false cuts the pass short. The worker and StopThread
 * share stopping_ and owes_start_ under command_mutex_, so that a stop already sent gets its start
 * from whichever comes first.
 */
#include "nightly/nightly_restart.h"

#include <exception>
#include <memory>
#include <mutex>

#include "log/operation_names.h"

namespace cvb {
namespace {

constexpr Millis kPassPause{1000};
constexpr Millis kCommandPause{60000};

}  // namespace

void NightlyRestart::Run() {
  midnight_.Start(clock_.LocalNow());
  do {
    try {
      Pass();
    } catch (const std::exception& e) {
      service_.ReportHandlerFailure(e.what());
    }
  } while (service_.ServiceStarted() && !quit_.Raised());
}

NightlyRestart::~NightlyRestart() {
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    started = thread_ != nullptr;
  }
  if (started) EndThread();
}

void NightlyRestart::StartThread() {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  if (thread_) return;
  thread_ = std::make_unique<ClockThread>(clock_, [this] { Run(); });
}

void NightlyRestart::StopThread() {
  // Must come before the quit and the join: it bars further stops and sends an owed start at once,
  // without waiting for the worker to leave its pause.
  SettleOwedStart();
  std::unique_ptr<ClockThread> thread;
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    thread = std::move(thread_);
  }
  RequestStop();
  thread.reset();  // joins
}

void NightlyRestart::EndThread() {
  try {
    RequestStop();
  } catch (...) {
    // The clock was shut down (tests): the thread is unwinding on its own.
  }
  std::lock_guard<std::mutex> lock(thread_mutex_);
  thread_.reset();  // joins
}

void NightlyRestart::RequestStop() { quit_.Raise(); }

bool NightlyRestart::Pause(Millis duration) { return quit_.Pause(duration); }

void NightlyRestart::Pass() {
  if (!Pause(kPassPause)) return;
  // Due records the midnight before the restart runs, so a restart that throws is not tried again
  // for that midnight.
  if (midnight_.Due(clock_.LocalNow())) RestartAppServer();
}

void NightlyRestart::RestartAppServer() {
  intCount = 0;
  PIdSrvApl_Ini = service_.AppServerPid();
  service_.RestartBegan(PIdSrvApl_Ini);
  do {
    ++intCount;
    service_.AttemptBegan(intCount);
    service_.SetLOG(operation::kStoppingAppServer, "Loop de Tentaiva " + std::to_string(intCount) +
                                                       "º de reinicialização do SrvApl.");
    if (!IssueStop()) return;
    if (!Pause(kCommandPause)) {
      IssueOwedStart();
      return;
    }
    // The start is owed from here on: a log line that cannot be written must
    // not leave the application server stopped.  Its failure still ends the
    // pass, once the start has gone out.
    std::exception_ptr log_failure;
    try {
      service_.SetLOG(operation::kRestartingAppServer,
                      "Loop de Tentaiva de reinicialização do SrvApl.");
    } catch (const std::exception&) {
      log_failure = std::current_exception();
    }
    IssueOwedStart();
    if (log_failure) std::rethrow_exception(log_failure);
    if (!Pause(kCommandPause)) return;
    // An unchanged id counts as no restart: 4120 before and 4120 after brings another attempt,
    // while 4120 and then 5032 ends the loop.
    PIdSrvApl_Fim = service_.AppServerPid();
  } while (PIdSrvApl_Fim == PIdSrvApl_Ini);
  service_.RestartEnded(PIdSrvApl_Fim);
}

bool NightlyRestart::IssueStop() {
  std::lock_guard<std::mutex> lock(command_mutex_);
  if (stopping_) return false;
  service_.StopAppServer();
  // Set only once StopAppServer has returned; if it throws, no start is owed.
  owes_start_ = true;
  return true;
}

void NightlyRestart::IssueOwedStart() {
  std::lock_guard<std::mutex> lock(command_mutex_);
  if (!owes_start_) return;
  service_.StartAppServer();
  // Cleared after the call, so that a start that throws stays owed and SettleOwedStart can still
  // send it.
  owes_start_ = false;
}

void NightlyRestart::SettleOwedStart() {
  std::lock_guard<std::mutex> lock(command_mutex_);
  stopping_ = true;
  if (!owes_start_) return;
  service_.StartAppServer();
  owes_start_ = false;
}

}  // namespace cvb
