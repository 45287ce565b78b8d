#include <syslog.h>
#include <unistd.h>

#include <climits>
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

std::string ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string ExecutableDir() {
  const std::string path = ExecutablePath();
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

}  // namespace cvb
