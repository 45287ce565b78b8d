#pragma once

// The service-control tool of the fakes, in front of another tool, which can
// be told to fail.

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

#include "control/service_control.h"

namespace cvb::test {

class FailingTool : public ServiceControl {
 public:
  explicit FailingTool(ServiceControl& inner) : inner_(inner) {}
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
    inner_.Run(action, service);
  }

 private:
  ServiceControl& inner_;
  std::atomic<int> failures_{0};
  std::mutex mutex_;
  std::string fail_action_;
  std::string fail_message_;
};

}  // namespace cvb::test
