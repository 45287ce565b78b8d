#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "log/event_log.h"

namespace cvb {

// An event log that counts what it reports, for the service's status, and
// hands every report on to the system's log.
class CountingEventLog : public EventLog {
 public:
  explicit CountingEventLog(std::unique_ptr<EventLog> inner) : inner_(std::move(inner)) {}
  void Error(const std::string& source, const std::string& text) override {
    failures_.fetch_add(1, std::memory_order_relaxed);
    inner_->Error(source, text);
  }
  int Failures() const { return failures_.load(std::memory_order_relaxed); }

 private:
  std::unique_ptr<EventLog> inner_;
  std::atomic<int> failures_{0};
};

}  // namespace cvb
