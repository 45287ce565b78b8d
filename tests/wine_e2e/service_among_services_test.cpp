// The real CvBackup_upt.exe as a service among services under Wine's service
// manager: installed with /install beside two stand-in sibling services, which
// it stops and starts with Wine's own sc.exe; time scaled.  Each scenario
// checks the activity-log lines of each handler in their own order, the
// requests the stand-ins received as a tally that matches those lines, and the
// end state, never one interleaving of the processes (tests/sim/log_pattern.h
// says why); waits only look for those to appear.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "integration/mysql_test_env.h"
#include "sim/log_pattern.h"
#include "win/win_fixture.h"
#include "wine_e2e/installation.h"

namespace cvb::test {
namespace {

using namespace std::chrono_literals;

const std::string kStopBackup = "stop CorvaneSistemasBackup";
const std::string kStartBackup = "start CorvaneSistemasBackup";
constexpr int kEntity = 7;  // the client configuration's ENT_CODIGO and IP_HTTP
const std::string kServerName = "SRVTESTE";

Tally BackupRequests(std::size_t stops, std::size_t starts) {
  Tally t;
  if (stops > 0) t[kStopBackup] = stops;
  if (starts > 0) t[kStartBackup] = starts;
  return t;
}

class ServiceAmongServices : public testing::Test {
 protected:
  // An installation with both siblings running and the service started, past
  // its start-up step.
  std::unique_ptr<Installation> Start(InstallationOptions options = {}) {
    auto box = std::make_unique<Installation>(std::move(options));
    if (HasFatalFailure()) return nullptr;
    box->StartSibling(Installation::kBackup);
    box->StartSibling(Installation::kServer);
    box->StartUpt();
    if (HasFatalFailure()) return nullptr;
    box->WaitForStartupStep();
    return box;
  }

  // Waits until the backup stand-in runs and, from then on, nothing more
  // happens for `quiet`: the end state a scenario judges.
  static void SettleRunning(const Installation& box, std::chrono::milliseconds quiet) {
    const auto limit = std::chrono::steady_clock::now() + 2min;
    do {
      EXPECT_TRUE(WaitUntil([&] { return box.SiblingPid(Installation::kBackup) != 0; }, 60s))
          << "the backup service does not run again";
      box.Settle(quiet);
    } while (box.SiblingPid(Installation::kBackup) == 0 &&
             std::chrono::steady_clock::now() < limit);
  }
};

// The road of an update: a file lands in the executables folder (made inside
// Wine) while a backup task runs.  The change handler waits a minute at a
// time, one line each, and stops nothing while the stand-in database says a
// task runs; once it has ended, the stop (by sc) and the watchdog's start.
TEST_F(ServiceAmongServices, RoadOfAnUpdateWaitsForTheTaskThenStopsAndStarts) {
  auto box = Start();
  ASSERT_TRUE(box);
  const DWORD old_backup = box->SiblingPid(Installation::kBackup);
  box->SetBackupDatabase("task");
  box->DropFile(box->ExeFolder(), "CvBackup.exe");

  ASSERT_TRUE(box->WaitForLog(3, box->Real(300000) + 30s));  // two minutes of waiting
  EXPECT_EQ(box->Commands(), std::vector<std::string>{}) << "no stop while the task runs";
  EXPECT_EQ(box->SiblingPid(Installation::kBackup), old_backup);
  box->SetBackupDatabase("idle");

  ASSERT_TRUE(box->WaitForCommands(2, box->Real(300000) + 30s))
      << testing::PrintToString(box->Log());
  SettleRunning(*box, box->Real(60000) + 500ms);

  // At least the two minutes of waiting seen above (the questions go on
  // until the one after the task ended), one stop, and the watchdog's start.
  const auto log = box->Log();
  ExpectLogFits(log,
                {One(kConfigRead), {{kWaitingForTask}, 2, kMany}, OneOrMore(kStartedByWatchdog)});
  EXPECT_EQ(TallyOf(box->Commands()), BackupRequests(1, Count(log, kStartedByWatchdog)));
  const auto requests = box->Requests(Installation::kBackup);
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests.front(), (Request{"stop", old_backup}));
  EXPECT_EQ(requests.back().what, "start");
  EXPECT_EQ(requests.back().pid, box->SiblingPid(Installation::kBackup));
  EXPECT_EQ(box->State(Installation::kService), static_cast<DWORD>(SERVICE_RUNNING));
}

// A restart request of this installation in the real MariaDB, filed while a
// backup task runs, is carried out once the task has ended (sc stop, sc
// start: a new process) and marked as handled; the requests of another
// server name and of another entity are left alone.
TEST_F(ServiceAmongServices, RestartRequestIsCarriedOutAndMarked) {
  MySqlTestServer mysql;
  ASSERT_TRUE(GetMySqlTestServer(mysql));
  InstallationOptions options;
  options.time_scale = 0.2;  // a restart pass looks for the new process 1 s after sc start
  auto box = std::make_unique<Installation>(options);
  ASSERT_FALSE(HasFatalFailure());
  RequestTable requests(mysql.params);
  requests.Clear();
  requests.Add(kEntity, kServerName);
  requests.Add(kEntity, "OUTRO-SERVIDOR");
  requests.Add(kEntity + 1, kServerName);
  box->SetBackupDatabase("task");
  box->StartSibling(Installation::kBackup);
  box->StartSibling(Installation::kServer);
  box->StartUpt();
  ASSERT_FALSE(HasFatalFailure());
  const DWORD old_backup = box->SiblingPid(Installation::kBackup);

  // The first poll comes two minutes after the start-up step; past it the
  // poll keeps asking the backup database while the task runs.
  std::this_thread::sleep_for(box->Real(180000));
  EXPECT_EQ(box->Commands(), std::vector<std::string>{}) << "no restart while the task runs";
  EXPECT_EQ(requests.Count(kEntity, kServerName, false), 1u);
  box->SetBackupDatabase("idle");

  ASSERT_TRUE(WaitUntil([&] { return requests.Count(kEntity, kServerName, true) == 1; },
                        box->Real(600000) + 30s))
      << testing::PrintToString(box->Log());
  SettleRunning(*box, box->Real(60000) + 500ms);

  const auto log = box->Log();
  ExpectLogFits(log, {One(kConfigRead), One(kRestartedOnRequest),
                      AnyOf({kRestartedOnRequest, kStartedByWatchdog})});
  EXPECT_EQ(TallyOf(box->Commands()),
            BackupRequests(Count(log, kRestartedOnRequest),
                           Count(log, kRestartedOnRequest) + Count(log, kStartedByWatchdog)));
  const auto backup = box->Requests(Installation::kBackup);
  ASSERT_GE(backup.size(), 2u);
  EXPECT_EQ(backup.front(), (Request{"stop", old_backup}));
  EXPECT_NE(box->SiblingPid(Installation::kBackup), old_backup);
  EXPECT_EQ(requests.Count(kEntity, "OUTRO-SERVIDOR", false), 1u);
  EXPECT_EQ(requests.Count(kEntity + 1, kServerName, false), 1u);
  EXPECT_EQ(requests.CountAll(true), 1u);
  requests.Clear();
}

// The nightly restart of the application server.  The service's wall clock
// starts at 23:59:50 (libfaketime in the services of the prefix, steered by
// a file, see scripts/windows/wine_prefix.sh; the monotonic clock stays
// real) and its scaled clock runs the time of day faster from there: at
// midnight it stops the application server and starts it again, both by
// sc, and the server runs on as a new process.
TEST_F(ServiceAmongServices, NightlyRestartOfTheApplicationServerAtMidnight) {
  const char* faketime = std::getenv("CVB_WINE_FAKETIME_FILE");
  if (faketime == nullptr) {
    GTEST_SKIP() << "the services of this prefix run on the real time: start it with "
                    "CVB_WINE_SERVICE_FAKETIME=1 and libfaketime installed";
  }
  std::string unix_path = faketime;
  for (char& c : unix_path) c = c == '/' ? '\\' : c;
  const std::filesystem::path time_file = "Z:" + unix_path;
  const LogLine stopping{"Parando SrvApl da Corvane Sistemas",
                         "Loop de Tentaiva 1º de reinicialização do SrvApl."};
  const LogLine restarting{"Reiniciando SrvApl da Corvane Sistemas",
                           "Loop de Tentaiva de reinicialização do SrvApl."};

  // A pass that comes more than the nightly restart's minute of service time
  // after midnight, on a machine too busy to run it, leaves that night without
  // a restart: try again with a new installation, as another night.
  for (int night = 1; night <= 3; ++night) {
    SCOPED_TRACE("night " + std::to_string(night));
    Installation box;
    ASSERT_FALSE(HasFatalFailure());
    box.StartSibling(Installation::kBackup);
    box.StartSibling(Installation::kServer);
    const DWORD old_server = box.SiblingPid(Installation::kServer);
    test::WriteAll(time_file, "@2024-03-14 23:59:50\n");
    box.StartUpt();
    // The service has read its start time: the other services of the prefix
    // go back to the real time.
    test::WriteAll(time_file, "+0\n");
    ASSERT_FALSE(HasFatalFailure());
    // Midnight is about ten seconds of service time after the start.
    if (!box.WaitForLog(2, box.Real(60000) + 5s)) {
      EXPECT_EQ(box.Log(), std::vector<LogLine>{kConfigRead});
      continue;
    }
    ASSERT_TRUE(box.WaitForCommands(2, box.Real(300000) + 30s))
        << testing::PrintToString(box.Log());
    ASSERT_TRUE(WaitUntil(
        [&] {
          const DWORD pid = box.SiblingPid(Installation::kServer);
          return pid != 0 && pid != old_server;
        },
        30s));
    // The attempt ends with the check a minute after the start command.
    box.Settle(box.Real(90000) + 500ms);

    EXPECT_EQ(box.Log(), (std::vector<LogLine>{kConfigRead, stopping, restarting}));
    const DWORD new_server = box.SiblingPid(Installation::kServer);
    EXPECT_EQ(box.Requests(Installation::kServer),
              (std::vector<Request>{{"stop", old_server}, {"start", new_server}}));
    EXPECT_EQ(box.Requests(Installation::kBackup), std::vector<Request>{});
    EXPECT_EQ(box.State(Installation::kService), static_cast<DWORD>(SERVICE_RUNNING));
    return;
  }
  FAIL() << "no nightly restart in three nights";
}

// A stop while the change handler waits for a running task: the service
// manager sees the service stopped at once; the process stays, still waiting,
// until the handler has returned (it still stops the backup service, by sc),
// then ends with status 0 without a log line for the stop.
TEST_F(ServiceAmongServices, StopWhileTheChangeHandlerWaitsForATask) {
  auto box = Start();
  ASSERT_TRUE(box);
  box->SetBackupDatabase("task");
  box->DropFile(box->DbFolder(), "atualizacao.sql");
  ASSERT_TRUE(box->WaitForLog(2, box->Real(300000) + 30s));

  DWORD pid = 0;
  box->State(Installation::kService, &pid);
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(box->Control(Installation::kService, SERVICE_CONTROL_STOP));
  EXPECT_TRUE(WaitUntil([&] { return box->State(Installation::kService) == SERVICE_STOPPED; }, 30s))
      << "stopped at once";
  // Two more minutes of waiting: the process is still there, still waiting.
  EXPECT_EQ(WaitForSingleObject(process, static_cast<DWORD>(box->Real(120000).count())),
            static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_GE(box->Log().size(), 3u);
  EXPECT_EQ(box->Commands(), std::vector<std::string>{});

  box->SetBackupDatabase("idle");
  EXPECT_EQ(WaitForSingleObject(process, static_cast<DWORD>((box->Real(300000) + 30s).count())),
            static_cast<DWORD>(WAIT_OBJECT_0))
      << "the process did not end after the handler returned";
  DWORD exit_code = 1;
  GetExitCodeProcess(process, &exit_code);
  CloseHandle(process);
  EXPECT_EQ(exit_code, 0u);

  // sc runs on its own once the handler has handed the command over.
  EXPECT_TRUE(box->WaitForCommands(1, 30s));
  const auto log = box->Log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log.front(), kConfigRead);
  for (std::size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i], kWaitingForTask) << i;
  EXPECT_EQ(box->Commands(), std::vector<std::string>{kStopBackup});
}

// Pause and continue leave supervision going: the backup service, stopped by
// hand while CvBackup_upt is paused, is started again by the watchdog; after
// continue the service runs on.
TEST_F(ServiceAmongServices, PauseKeepsSupervisionGoingThenContinue) {
  auto box = Start();
  ASSERT_TRUE(box);
  ASSERT_TRUE(box->Control(Installation::kService, SERVICE_CONTROL_PAUSE));
  ASSERT_TRUE(WaitUntil([&] { return box->State(Installation::kService) == SERVICE_PAUSED; }, 30s));

  const DWORD old_backup = box->SiblingPid(Installation::kBackup);
  ASSERT_NE(old_backup, 0u);
  ASSERT_EQ(box->Sc(L"stop", Installation::kBackup), 0u);
  ASSERT_TRUE(box->WaitForCommands(2, box->Real(60000) + 30s))
      << testing::PrintToString(box->Log());
  EXPECT_EQ(box->State(Installation::kService), static_cast<DWORD>(SERVICE_PAUSED));

  ASSERT_TRUE(box->Control(Installation::kService, SERVICE_CONTROL_CONTINUE));
  ASSERT_TRUE(
      WaitUntil([&] { return box->State(Installation::kService) == SERVICE_RUNNING; }, 30s));
  SettleRunning(*box, box->Real(30000) + 500ms);

  // The hand's stop, then one watchdog start (or more, when a tick came
  // before the stand-in was up).
  const auto log = box->Log();
  ExpectLogFits(log, {One(kConfigRead), OneOrMore(kStartedByWatchdog)});
  EXPECT_EQ(TallyOf(box->Commands()), BackupRequests(1, Count(log, kStartedByWatchdog)));
  const auto requests = box->Requests(Installation::kBackup);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), (Request{"stop", old_backup}));
  EXPECT_EQ(box->Requests(Installation::kServer), std::vector<Request>{});
}

// The watchdog after the backup service was stopped by hand (Wine's sc stop):
// started again at its next tick, by sc, as a new process.
TEST_F(ServiceAmongServices, WatchdogStartsTheBackupServiceStoppedByHand) {
  auto box = Start();
  ASSERT_TRUE(box);
  const DWORD old_backup = box->SiblingPid(Installation::kBackup);
  ASSERT_EQ(box->Sc(L"stop", Installation::kBackup), 0u);
  ASSERT_TRUE(box->WaitForCommands(2, box->Real(60000) + 30s))
      << testing::PrintToString(box->Log());
  SettleRunning(*box, box->Real(30000) + 500ms);

  const auto log = box->Log();
  ExpectLogFits(log, {One(kConfigRead), OneOrMore(kStartedByWatchdog)});
  EXPECT_EQ(TallyOf(box->Commands()), BackupRequests(1, Count(log, kStartedByWatchdog)));
  const auto requests = box->Requests(Installation::kBackup);
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests.front(), (Request{"stop", old_backup}));
  EXPECT_EQ(requests.back().what, "start");
  EXPECT_EQ(requests.back().pid, box->SiblingPid(Installation::kBackup));
  EXPECT_NE(requests.back().pid, old_backup);
  EXPECT_EQ(box->State(Installation::kService), static_cast<DWORD>(SERVICE_RUNNING));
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
  box.StartSibling(Installation::kBackup);
  box.StartSibling(Installation::kServer);
  {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE s = OpenServiceW(manager, Installation::kService, SERVICE_ALL_ACCESS);
    ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
    CloseServiceHandle(s);
    CloseServiceHandle(manager);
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
  EXPECT_NE(box.SiblingPid(Installation::kBackup), 0u);
}

}  // namespace
}  // namespace cvb::test
