#pragma once

#include <string>

namespace cvb {

// The system's event log (Windows application log; syslog and stderr on
// Linux).  The host reports here what escaped the program's own handling.
class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual void Error(const std::string& source, const std::string& text) = 0;
};

}  // namespace cvb
