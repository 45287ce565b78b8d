#pragma once

#include <string>

namespace cvb {

// Runs the system's service-control tool, hidden, without waiting for it.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // `action` is "stop" or "start".  Nothing is reported: a tool that cannot be
  // started, or a command it refuses, goes unnoticed.
  virtual void Run(const std::string& action, const std::string& service) = 0;
};

}  // namespace cvb
