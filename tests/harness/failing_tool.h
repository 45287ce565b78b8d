#pragma once

// The service-control tool of the fakes, in front of another tool, which can
// be told to fail.

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

#include "control/service_control.h"
#include "log/event_log.h"
#include "service/UMain.h"

namespace cvb::test {

class FailingTool : public ServiceControl {
 public:
  // How commands that raise nothing fare.
  enum class Mode {
    kWorks,      // they reach the tool behind
    kIgnored,    // the tool runs, but the command has no effect
    kCannotRun,  // the tool cannot be started: the first command after it
                 // worked says so in the event log (as the real one does),
                 // none has an effect
  };

  // `events` takes the report of kCannotRun.
  FailingTool(ServiceControl& inner, EventLog& events) : inner_(inner), events_(events) {}
  // The next `n` commands raise "service-control tool failed" instead of
  // reaching the tool.
  void FailNext(int n) { failures_ = n; }
  // Every command with this action raises `message` (empty: none fails).
  void FailAction(const std::string& action, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_action_ = action;
    fail_message_ = message;
  }
  void Run(const std::string& action, const std::string& service) override {
    if (failures_.fetch_sub(1) > 0) throw std::runtime_error("service-control tool failed");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!fail_message_.empty() && action == fail_action_) throw std::runtime_error(fail_message_);
    }
    switch (mode_.load()) {
      case Mode::kWorks:
        reported_ = false;
        inner_.Run(action, service);
        break;
      case Mode::kIgnored:
        reported_ = false;
        break;
      case Mode::kCannotRun:
        if (!reported_.exchange(true)) {
          events_.Error(kExecutableName, "Cannot run the service-control tool 'sc'");
        }
        break;
    }
  }
  void SetMode(Mode mode) { mode_ = mode; }

 private:
  ServiceControl& inner_;
  EventLog& events_;
  std::atomic<Mode> mode_{Mode::kWorks};
  std::atomic<bool> reported_{false};
  std::atomic<int> failures_{0};
  std::mutex mutex_;
  std::string fail_action_;
  std::string fail_message_;
};

}  // namespace cvb::test
