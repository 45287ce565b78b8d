#include <syslog.h>

#include <cstdio>
#include <mutex>

#include "host/system_host.h"

namespace cvb {

namespace {
class SyslogEventLog : public EventLog {
 public:
  void Error(const std::string& source, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // openlog keeps the pointer: the identifier must outlive the call.
    ident_ = source;
    openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
    syslog(LOG_ERR, "%s", text.c_str());
    closelog();
    std::fprintf(stderr, "%s: %s\n", source.c_str(), text.c_str());
    std::fflush(stderr);
  }

 private:
  std::mutex mutex_;
  std::string ident_;
};
}  // namespace

std::unique_ptr<EventLog> MakeSystemEventLog() { return std::make_unique<SyslogEventLog>(); }

}  // namespace cvb
