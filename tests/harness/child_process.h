#pragma once

// Runs a real program for the tests of the executable: its own environment,
// stdout and stderr captured into files, and a bounded wait for its end.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cvb::test {

class ChildProcess {
 public:
  // Starts `argv` with the current environment plus `env` (a value of
  // "\x01unset" removes the variable); output goes to files in `dir`.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& dir);
  ~ChildProcess();  // kills and reaps the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Waits at most `limit` for the child to end; its exit status, or -signal.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string out_path_;
  std::string err_path_;
};

// Runs to the end (at most `limit`); returns the exit status (or -signal).
int RunToEnd(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& dir, std::string* out, std::string* err,
             std::chrono::milliseconds limit = std::chrono::seconds(30));

// Polls `pred` with short real pauses until it holds or `limit` has passed:
// for real events of the operating system, never for simulated time.
bool WaitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds limit = std::chrono::seconds(30));

// The unprivileged account nobody (uid and gid 65534 on Debian).
inline constexpr uid_t kNobody = 65534;

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
// A fresh empty folder under the test run folder (CVB_TEST_RUN_DIR or /tmp).
std::string MakeTempDir(const std::string& name);

}  // namespace cvb::test
