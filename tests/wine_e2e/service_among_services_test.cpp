// The real CvBackup_upt.exe as a service among services under Wine's service
// manager: installed with /install beside two stand-in sibling services, which
// it stops and starts with Wine's own sc.exe; time scaled.  Each scenario
// checks the activity-log lines of each handler in their own order, the
// requests the stand-ins received as a tally that matches those lines, and the
// end state, never one interleaving of the processes (tests/harness/log_pattern.h
// says why); waits only look for those to appear.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <thread>

#include "integration/mysql_test_env.h"
#include "scenario/scenarios.h"
#include "win/win_fixture.h"
#include "wine_e2e/installation.h"

namespace cvb::test {
namespace {

using namespace std::chrono_literals;

class ServiceAmongServices : public testing::Test {
 protected:
  // An installation with both siblings running and the service started, past
  // its start-up step.
  std::unique_ptr<Installation> Start(InstallationOptions options = {}) {
    auto box = std::make_unique<Installation>(std::move(options));
    if (HasFatalFailure()) return nullptr;
    Scenario(*box).StartAll();
    if (HasFatalFailure()) return nullptr;
    return box;
  }
};

// The road of an update: a file lands in the executables folder (made inside
// Wine) while a backup task runs: two minutes of waiting seen, the stop by
// sc, and the watchdog's start, each received by the process it was meant for.
TEST_F(ServiceAmongServices, RoadOfAnUpdateWaitsForTheTaskThenStopsAndStarts) {
  auto box = Start();
  ASSERT_TRUE(box);
  Pid old_backup = 0;
  UpdateWaitsForTheRunningTask(*box, 2, old_backup);
  ASSERT_FALSE(HasFatalFailure());
  const auto requests = box->Requests(Sibling::kBackup);
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests.front(), (Request{"stop", old_backup}));
  EXPECT_EQ(requests.back().what, "start");
  EXPECT_EQ(requests.back().pid, box->SiblingPid(Sibling::kBackup));
}

// A restart request of this installation in the real MariaDB, filed while a
// backup task runs, is carried out once the task has ended (sc stop, sc
// start: a new process) and marked as handled.
TEST_F(ServiceAmongServices, RestartRequestIsCarriedOutAndMarked) {
  MySqlTestServer mysql;
  ASSERT_TRUE(GetMySqlTestServer(mysql));
  const auto requests = ScenarioRequests(mysql.params, kWineEntity);
  FileRestartRequests(*requests, kWineEntity);
  InstallationOptions options;
  // A restart pass looks for the new process 1 s after sc start.
  options.time_scale = std::max(options.time_scale, 0.2);
  auto box = std::make_unique<Installation>(options);
  ASSERT_FALSE(HasFatalFailure());
  box->SetTaskRunning(true);
  Scenario(*box).StartAll();
  ASSERT_FALSE(HasFatalFailure());
  Pid old_backup = 0;
  RestartRequestBetweenTasks(*box, *requests, kWineEntity, old_backup);
  const auto backup = box->Requests(Sibling::kBackup);
  ASSERT_GE(backup.size(), 2u);
  EXPECT_EQ(backup.front(), (Request{"stop", old_backup}));
  requests->Clear();
}

// The nightly restart of the application server.  The service's wall clock
// starts at 23:59:50 (libfaketime in the services of the prefix, steered by
// a file, see scripts/windows/wine_prefix.sh; the monotonic clock stays
// real) and its scaled clock runs the time of day faster from there: at
// midnight it stops the application server and starts it again, both by
// sc, and the server runs on as a new process.
TEST_F(ServiceAmongServices, NightlyRestartOfTheApplicationServerAtMidnight) {
  if (sizeof(void*) == 4) {
    // In the 32-bit root the service runs under QEMU's static i386 emulator,
    // which the 64-bit libfaketime cannot reach; the i386 libfaketime
    // preloaded into the 32-bit Wine leaves the time its programs read as it
    // is (GetSystemTimePreciseAsFileTime, GetSystemTimeAsFileTime, time()),
    // and naming both libraries at once hangs the 32-bit Wine at its start.
    // The midnight itself is tested on the simulated clock (NightlyRestart.*
    // of the unit suite) and by the Linux acceptance and systemd scenarios;
    // the test command runs this test on the x86_64 build under wine64.
    GTEST_SKIP() << "libfaketime cannot steer a 32-bit service under QEMU: this test runs on "
                    "the x86_64 build";
  }
  const char* faketime = std::getenv("CVB_WINE_FAKETIME_FILE");
  if (faketime == nullptr) {
    GTEST_SKIP() << "the services of this prefix run on the real time: start it with "
                    "CVB_WINE_SERVICE_FAKETIME=1 and libfaketime installed";
  }
  std::string unix_path = faketime;
  for (char& c : unix_path) c = c == '/' ? '\\' : c;
  const std::filesystem::path time_file = "Z:" + unix_path;

  OverThreeNights([&] {
    Installation box;
    if (HasFatalFailure()) return Night::kDone;
    Scenario run(box);
    box.StartSibling(Sibling::kBackup);
    box.StartSibling(Sibling::kServer);
    test::WriteAll(time_file, "@2024-03-14 23:59:50\n");
    run.StartTheService();
    // The service has read its start time: the other services of the prefix
    // go back to the real time.
    test::WriteAll(time_file, "+0\n");
    if (HasFatalFailure()) return Night::kDone;
    Night night = Night::kDone;
    Pid old_server = 0;
    NightlyRestartOfTheApplicationServer(box, night, old_server);
    if (night == Night::kMissed || HasFatalFailure()) return night;
    const Pid new_server = box.SiblingPid(Sibling::kServer);
    EXPECT_EQ(box.Requests(Sibling::kServer),
              (std::vector<Request>{{"stop", old_server}, {"start", new_server}}));
    EXPECT_EQ(box.Requests(Sibling::kBackup), std::vector<Request>{});
    return night;
  });
}

// A stop while the change handler waits for a running task: the service
// manager sees the service stopped at once; the process stays, still
// waiting, until the handler has returned.
TEST_F(ServiceAmongServices, StopWhileTheChangeHandlerWaitsForATask) {
  auto box = Start();
  ASSERT_TRUE(box);
  StopWhileTheChangeHandlerWaitsForATask(*box, [&] {
    EXPECT_TRUE(
        WaitUntil([&] { return box->State(Installation::kService) == SERVICE_STOPPED; }, 30s))
        << "stopped at once";
  });
}

// Pause and continue leave supervision going: the backup service, stopped by
// hand while CvBackup_upt is paused, is started again by the watchdog; after
// continue the service runs on.
TEST_F(ServiceAmongServices, PauseKeepsSupervisionGoingThenContinue) {
  auto box = Start();
  ASSERT_TRUE(box);
  ASSERT_TRUE(box->Control(Installation::kService, SERVICE_CONTROL_PAUSE));
  ASSERT_TRUE(WaitUntil([&] { return box->State(Installation::kService) == SERVICE_PAUSED; }, 30s));

  HandStop stop;
  StopTheBackupServiceByHand(*box, stop);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(box->State(Installation::kService), static_cast<DWORD>(SERVICE_PAUSED));

  ASSERT_TRUE(box->Control(Installation::kService, SERVICE_CONTROL_CONTINUE));
  ASSERT_TRUE(
      WaitUntil([&] { return box->State(Installation::kService) == SERVICE_RUNNING; }, 30s));
  // The hand's stop, then one watchdog start (or more, when a tick came
  // before the stand-in was up).
  ExpectTheWatchdogBroughtItBack(*box, stop);
  const auto requests = box->Requests(Sibling::kBackup);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), (Request{"stop", stop.old_backup}));
  EXPECT_EQ(box->Requests(Sibling::kServer), std::vector<Request>{});
}

// The watchdog after the backup service was stopped by hand (Wine's sc stop):
// started again at its next tick, by sc, as a new process.
TEST_F(ServiceAmongServices, WatchdogStartsTheBackupServiceStoppedByHand) {
  auto box = Start();
  ASSERT_TRUE(box);
  HandStop stop;
  StopTheBackupServiceByHand(*box, stop);
  ASSERT_FALSE(HasFatalFailure());
  ExpectTheWatchdogBroughtItBack(*box, stop);
  const auto requests = box->Requests(Sibling::kBackup);
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests.front(), (Request{"stop", stop.old_backup}));
  EXPECT_EQ(requests.back().what, "start");
  EXPECT_EQ(requests.back().pid, box->SiblingPid(Sibling::kBackup));
  EXPECT_TRUE(box->ServiceRunning());
}

// A start without the client configuration file: the start fails with one
// error event naming the file and an exit code, the service never reports
// running, writes no activity log and touches neither sibling.
TEST_F(ServiceAmongServices, StartWithoutConfigurationFileFailsWithAnEvent) {
  const char* system_log = std::getenv("CVB_WINE_SYSTEM_LOG");
  ASSERT_NE(system_log, nullptr) << "run under scripts/windows/wine_prefix.sh";
  std::string unix_path = system_log;
  for (char& c : unix_path) c = c == '/' ? '\\' : c;
  const std::filesystem::path events = "Z:" + unix_path;
  const std::size_t events_before = test::ReadAll(events).size();

  InstallationOptions options;
  options.with_client_config = false;
  Installation box(options);
  ASSERT_FALSE(HasFatalFailure());
  box.StartSibling(Sibling::kBackup);
  box.StartSibling(Sibling::kServer);
  {
    const UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    const UniqueServiceHandle s(
        OpenServiceW(manager.get(), Installation::kService, SERVICE_ALL_ACCESS));
    ASSERT_TRUE(StartServiceW(s.get(), 0, nullptr)) << GetLastError();
  }
  bool ever_running = false;
  DWORD exit_code = 1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const DWORD state = box.State(Installation::kService, nullptr, &exit_code);
        ever_running = ever_running || state == SERVICE_RUNNING;
        return state == SERVICE_STOPPED;
      },
      60s));
  EXPECT_FALSE(ever_running);
  // Stopped with an exit code: a failure that the service manager's
  // recovery answers.
  EXPECT_EQ(exit_code, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return test::ReadAll(events).find("Service failed on start: ", events_before) !=
               std::string::npos;
      },
      30s));
  const std::string event = test::ReadAll(events).substr(events_before);
  EXPECT_NE(event.find("CVNCliente.ini"), std::string::npos) << event;
  EXPECT_EQ(box.LogText(), "");
  // A watchdog tick's worth of waiting: nothing reaches the siblings.
  std::this_thread::sleep_for(box.Real(20000) + 1s);
  EXPECT_EQ(box.Commands(), std::vector<std::string>{});
  EXPECT_NE(box.SiblingPid(Sibling::kBackup), 0u);
}

}  // namespace
}  // namespace cvb::test
