#pragma once

// What the Linux scenarios of the real executable share: the sandbox as the
// scenario driver's installation (scenario/driver.h), a fixture that starts
// a whole installation with both siblings running, and an outage of a test
// server.

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness/child_process.h"
#include "harness/log_pattern.h"
#include "harness/service_sandbox.h"
#include "integration/mysql_test_env.h"
#include "scenario/driver.h"
#include "scenario/scenarios.h"

namespace cvb::test {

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

// The libfaketime the scenarios around midnight preload.
inline constexpr const char* kFakeTimePreload =
    "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// Options whose service starts with its wall clock at 23:59:55 (libfaketime;
// the monotonic clock stays real); its scaled clock runs the time of day
// faster from there.
inline SandboxOptions NearMidnightOptions() {
  SandboxOptions options = Options(0.05);
  options.env["LD_PRELOAD"] = kFakeTimePreload;
  options.env["FAKETIME"] = "@2024-03-14 23:59:55";
  options.env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
  // A sanitized build must accept a preloaded library ahead of its run time.
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") +
                                (asan != nullptr && *asan ? ":" : "") + "verify_asan_link_order=0";
  return options;
}

// A file lands in a folder in one step, as a copy program's final rename does,
// so that one file gives one change.
inline void DropFile(const std::string& sandbox, const std::string& folder,
                     const std::string& name) {
  const std::string staging = sandbox + "/staging-" + name;
  WriteFile(staging, "new version of " + name + "\n");
  std::filesystem::rename(staging, folder + "/" + name);
}

// A sandbox as the scenario driver sees an installation: siblings run by the
// stand-in service-control tool, whose log is the command record; a hand's
// stop of a sibling is a crash (SIGKILL), which the tool does not record.
class SandboxPlatform : public ScenarioPlatform {
 public:
  explicit SandboxPlatform(ServiceSandbox& box) : box_(box) {}

  std::chrono::milliseconds Real(long long service_ms) const override {
    return box_.Real(service_ms);
  }
  std::chrono::milliseconds Slack() const override { return std::chrono::seconds(10); }
  std::chrono::milliseconds QuietMargin() const override { return std::chrono::milliseconds(300); }

  void StartSibling(Sibling sibling) override { box_.StartSibling(Name(sibling)); }
  Pid SiblingPid(Sibling sibling) const override {
    const auto pid = box_.SiblingPid(Name(sibling));
    return pid ? static_cast<Pid>(*pid) : 0;
  }
  std::size_t StopSiblingByHand(Sibling sibling) override {
    box_.KillSibling(Name(sibling));
    return 0;
  }

  void StartTheService() override { box_.StartService(); }
  bool ServiceRunning() const override { return box_.ServiceRunning(); }
  void RequestServiceStop() override { box_.service().Signal(SIGTERM); }
  std::optional<int> WaitForServiceExit(std::chrono::milliseconds limit) override {
    return box_.service().Wait(limit);
  }
  bool WatchesInPlace() const override { return box_.WatchesInPlace(); }

  void SetTaskRunning(bool running) override { box_.SetTaskRunning(running); }
  void DropFile(Watched folder, const std::string& name) override {
    test::DropFile(box_.root(),
                   folder == Watched::kExecutables ? box_.ExeFolder() : box_.DbFolder(), name);
  }

  std::string LogText() const override { return box_.LogText(); }
  std::vector<std::string> Commands() const override { return box_.ToolCommands(); }
  std::string Diagnostics() const override { return box_.service().Stderr(); }

 private:
  static const char* Name(Sibling sibling) {
    return sibling == Sibling::kBackup ? ServiceSandbox::kBackupService
                                       : ServiceSandbox::kServerService;
  }

  ServiceSandbox& box_;
};

class ServiceScenario : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(GetMySqlTestServer(mysql_));
    requests_ = ScenarioRequests(mysql_.params, kEntity);
    requests_->Clear();
  }

  // A sandbox with both siblings running and the service started, its
  // configuration read and its folder watches in place.
  std::unique_ptr<ServiceSandbox> Start(const std::string& name,
                                        SandboxOptions options = Options()) {
    auto box = std::make_unique<ServiceSandbox>(name, std::move(options));
    if (testing::Test::HasFailure()) return nullptr;
    SandboxPlatform platform(*box);
    Scenario(platform).StartAll();
    return box;
  }

  // Waits until nothing more happens for `quiet` of real time.
  static void Settle(ServiceSandbox& box, std::chrono::milliseconds quiet) {
    SandboxPlatform platform(box);
    Scenario(platform).Settle(quiet);
  }

  // Waits until the backup service runs and, from then on, nothing more
  // happens for `quiet` of real time; the end state a scenario judges.
  static void SettleRunning(ServiceSandbox& box, std::chrono::milliseconds quiet) {
    SandboxPlatform platform(box);
    Scenario(platform).SettleRunning(quiet);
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
