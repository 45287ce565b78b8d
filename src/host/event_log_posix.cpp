#include <syslog.h>

#include <cstdio>
#include <mutex>

#include "host/system_host.h"
#include "log/printable_text.h"

namespace cvb {

namespace {
class SyslogEventLog : public EventLog {
 public:
  void Error(const std::string& source, const std::string& text) override {
    // One record per report: a text from outside (a server's message, a
    // file name) cannot break it into forged records.
    const std::string printable = PrintableLogText(text);
    std::lock_guard<std::mutex> lock(mutex_);
    // openlog keeps the pointer: the identifier must outlive the call.
    ident_ = PrintableLogText(source);
    openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
    syslog(LOG_ERR, "%s", printable.c_str());
    closelog();
    std::fprintf(stderr, "%s: %s\n", ident_.c_str(), printable.c_str());
    std::fflush(stderr);
  }

 private:
  std::mutex mutex_;
  std::string ident_;
};
}  // namespace

std::unique_ptr<EventLog> MakeSystemEventLog() { return std::make_unique<SyslogEventLog>(); }

}  // namespace cvb
