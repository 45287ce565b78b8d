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
#include "sim/log_pattern.h"
#include "sim/service_sandbox.h"

namespace cvb::test {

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
