#pragma once

// What the scenarios of the real executable share: the log lines and tool
// commands they expect, a fixture that starts a whole installation with both
// siblings running, and an outage of a test server.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/mysql_test_env.h"
#include "sim/child_process.h"
#include "sim/service_sandbox.h"

namespace cvb::test {

inline const LogLine kConfigRead{"SetPathFolder", "Coletando informações do CVNCliente.ini"};
inline const LogLine kWaitingForTask{
    "FolderMonitorChange", "Aguardando término de tarefa antes parar serviço do CvBackup"};
inline const LogLine kStartedByChange{"FolderMonitorChange", "Iniciando serviço do CvBackup"};
inline const LogLine kStartedByWatchdog{"Timer_VerificaSrvBackupTimer",
                                        "Iniciando serviço do CvBackup"};
inline const LogLine kRestartedOnRequest{"Reiniciando CvBackup",
                                         "Loop de Tentaiva de reinicialização do CvBackup."};
inline const std::string kStopBackup = "stop CorvaneSistemasBackup";
inline const std::string kStartBackup = "start CorvaneSistemasBackup";

inline constexpr int kEntity = 7;
inline const std::string kServerName = "SRVTESTE";

// The time scale of the scenarios that restart the backup service on a
// request: a restart pass looks for the process five seconds (of the
// service's time) after its start and, when it is not there yet, stops it
// again; on a busy machine the stand-in tool needs more than the quarter
// second of real time that 0.05 leaves.
inline constexpr double kRestartScale = 0.1;

inline SandboxOptions Options(double time_scale = 0.05) {
  SandboxOptions o;
  o.binary_dir = CVB_BINARY_DIR;
  o.source_dir = CVB_SOURCE_DIR;
  o.time_scale = time_scale;
  o.entidade_id = kEntity;
  o.ip_http = kServerName;
  return o;
}

// A file lands in a folder in one step, as a copy program's final rename does,
// so that one file gives one change.
inline void DropFile(const std::string& sandbox, const std::string& folder,
                     const std::string& name) {
  const std::string staging = sandbox + "/staging-" + name;
  WriteFile(staging, "new version of " + name + "\n");
  std::filesystem::rename(staging, folder + "/" + name);
}

// How a run of the real executable is judged.  The service gives every
// service-control command without waiting for the tool, so commands that two
// handlers give close together (a change's stop, then at once the watchdog's
// start) may reach the tool in either order; a start carried out before an
// earlier stop is undone by that stop, and the watchdog's next tick starts the
// backup service again with a line of its own.  A stand-in that is slow to
// come up on a busy machine likewise gives a further watchdog start.  So a
// scenario checks what the service guarantees whatever the timing: the lines
// each handler writes, in their own order (a pattern of the log), the
// commands as a tally that matches those lines, and the final state.

// One element of a log pattern: `min` to `max` lines in a row, each equal to
// one of `lines`; a line given with an empty message stands for any non-empty
// message of that operation, one whose message ends in "..." for any message
// that begins with the text before it.
struct Lines {
  std::vector<LogLine> lines;
  std::size_t min = 1;
  std::size_t max = 1;
};
inline constexpr std::size_t kMany = static_cast<std::size_t>(-1);
inline Lines One(LogLine line) { return {{std::move(line)}, 1, 1}; }
inline Lines OneOrMore(LogLine line) { return {{std::move(line)}, 1, kMany}; }
inline Lines AnyOf(std::vector<LogLine> lines, std::size_t min = 0) {
  return {std::move(lines), min, kMany};
}

inline bool LineFits(const LogLine& got, const LogLine& want) {
  if (got.op != want.op) return false;
  if (want.message.empty()) return !got.message.empty();
  if (want.message.ends_with("...")) {
    return got.message.starts_with(want.message.substr(0, want.message.size() - 3));
  }
  return got.message == want.message;
}

inline bool LogFits(const std::vector<LogLine>& log, std::size_t at,
                    const std::vector<Lines>& pattern, std::size_t item) {
  if (item == pattern.size()) return at == log.size();
  const Lines& p = pattern[item];
  std::size_t n = 0;
  // Greedy, giving back one line at a time: the logs are short.
  while (n < p.max && at + n < log.size() &&
         std::any_of(p.lines.begin(), p.lines.end(),
                     [&](const LogLine& want) { return LineFits(log[at + n], want); })) {
    ++n;
  }
  for (;; --n) {
    if (n >= p.min && LogFits(log, at + n, pattern, item + 1)) return true;
    if (n == 0) return false;
  }
}

inline void ExpectLogFits(const std::vector<LogLine>& log, const std::vector<Lines>& pattern) {
  EXPECT_TRUE(LogFits(log, 0, pattern, 0)) << "log: " << testing::PrintToString(log);
}

inline std::size_t Count(const std::vector<LogLine>& log, const LogLine& line) {
  return static_cast<std::size_t>(
      std::count_if(log.begin(), log.end(), [&](const LogLine& l) { return LineFits(l, line); }));
}

// The tool's commands as a tally ({"start CorvaneSistemasBackup", 2}, ...).
using Tally = std::map<std::string, std::size_t>;
inline Tally TallyOf(const std::vector<std::string>& commands) {
  Tally t;
  for (const std::string& c : commands) ++t[c];
  return t;
}
// A tally of `stops` stops and `starts` starts of the backup service (a zero
// count is left out).
inline Tally BackupCommands(std::size_t stops, std::size_t starts) {
  Tally t;
  if (stops > 0) t[kStopBackup] = stops;
  if (starts > 0) t[kStartBackup] = starts;
  return t;
}

class ServiceScenario : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(GetMySqlTestServer(mysql_));
    requests_ = std::make_unique<RequestTable>(mysql_.params);
    requests_->Clear();
  }

  // A sandbox with both siblings running and the service started, its
  // configuration read and its folder watches in place.
  std::unique_ptr<ServiceSandbox> Start(const std::string& name,
                                        SandboxOptions options = Options()) {
    auto box = std::make_unique<ServiceSandbox>(name, std::move(options));
    if (testing::Test::HasFailure()) return nullptr;
    box->StartSibling(ServiceSandbox::kBackupService);
    box->StartSibling(ServiceSandbox::kServerService);
    box->StartService();
    EXPECT_TRUE(box->WaitForLog(1, std::chrono::seconds(20))) << box->service().Stderr();
    // The watches are set up 3 s of service time after the start.
    EXPECT_TRUE(WaitFor([&] { return box->WatchesInPlace(); }, std::chrono::seconds(20)))
        << "the service does not watch both folders";
    return box;
  }

  // Waits until nothing more happens for `quiet` of real time.
  static void Settle(ServiceSandbox& box, std::chrono::milliseconds quiet) {
    for (;;) {
      const std::string log = box.LogText();
      const auto tool = box.ToolCommands();
      std::this_thread::sleep_for(quiet);
      if (box.LogText() == log && box.ToolCommands() == tool) return;
    }
  }

  // Waits until the backup service runs and, from then on, nothing more
  // happens for `quiet` of real time; the end state a scenario judges.
  static void SettleRunning(ServiceSandbox& box, std::chrono::milliseconds quiet) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    do {
      EXPECT_TRUE(
          WaitFor([&] { return box.SiblingPid(ServiceSandbox::kBackupService).has_value(); },
                  std::chrono::seconds(60)))
          << "the backup service does not run again";
      Settle(box, quiet);
    } while (!box.SiblingPid(ServiceSandbox::kBackupService).has_value() &&
             std::chrono::steady_clock::now() < limit);
  }

  MySqlTestServer mysql_;
  std::unique_ptr<RequestTable> requests_;
};

// A test server stopped and started again by its own script (same port, same
// data, same accounts); a server still down when the test ends, also after a
// failed assertion, is started again for the tests that follow.
class ServerOutage {
 public:
  // `script_variable` names the environment variable that holds the script
  // (CVB_FB_SCRIPT, CVB_MYSQL_SCRIPT).
  explicit ServerOutage(const char* script_variable) {
    const char* script = std::getenv(script_variable);
    if (script == nullptr || *script == '\0') {
      ADD_FAILURE() << script_variable << " is not set: run the tests through scripts/test.sh";
      return;
    }
    script_ = script;
  }
  ~ServerOutage() {
    if (down_) Up();
  }
  ServerOutage(const ServerOutage&) = delete;
  ServerOutage& operator=(const ServerOutage&) = delete;

  void Down() {
    Run("stop");
    down_ = true;
  }
  void Up() {
    Run("restart");
    down_ = false;
  }

 private:
  void Run(const char* action) {
    ASSERT_FALSE(script_.empty());
    std::string out, err;
    const int status = RunToEnd({script_, action}, {}, MakeTempDir("outage"), &out, &err,
                                std::chrono::seconds(90));
    ASSERT_EQ(status, 0) << script_ << " " << action << ": " << err;
  }

  std::string script_;
  bool down_ = false;
};

}  // namespace cvb::test
