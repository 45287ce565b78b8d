// The real executable with every part real: stand-in sibling services run by a
// stand-in service-control tool, real watched folders, the Firebird and MariaDB
// test servers, time scaled.  Each scenario checks the activity-log lines of
// each handler in their order, the commands the service-control tool received
// against those lines, and the end state (scenario.h says why not one exact
// interleaving); waits only look for those to appear, so no check depends on
// how fast the machine is.

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "integration/scenario.h"

namespace cvb::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Acceptance = ServiceScenario;

// The road of an update: files copied into the executables folder while the
// backup service runs.  The first file's change waits one minute, logs, finds
// no task and stops the backup service; the service then comes back, started
// by a further change that finds it gone or by the watchdog.  Which of them,
// and whether a further change still finds it stopping (and waits and stops
// again), depends on when the rest of the copy lands and on how fast the
// stand-in stops and starts:
struct UpdateCase {
  const char* name;
  // true: the rest of the copy lands while the handler waits, so one further
  // change event follows right after it, while the backup service is still
  // stopping; false: the last file lands once the backup service has gone.
  bool rest_during_wait;
};

class RoadOfAnUpdate : public Acceptance, public testing::WithParamInterface<UpdateCase> {};

TEST_P(RoadOfAnUpdate, StopsBetweenTasksAndTheBackupServiceComesBack) {
  auto box = Start(std::string("road-") + GetParam().name);
  ASSERT_TRUE(box);
  const pid_t old_backup = *box->SiblingPid(ServiceSandbox::kBackupService);

  DropFile(box->root(), box->ExeFolder(), "CvBackup.exe");
  if (GetParam().rest_during_wait) {
    // Well inside the handler's one-minute pause.
    std::this_thread::sleep_for(box->Real(10000));
    for (const char* f : {"CvBackupLib.dll", "CvBackup.cfg", "leiame.txt"}) {
      DropFile(box->root(), box->ExeFolder(), f);
    }
  } else {
    ASSERT_TRUE(box->WaitForToolCommands(1, box->Real(300000) + 10s));
    ASSERT_TRUE(
        WaitFor([&] { return box->SiblingGone(old_backup, ServiceSandbox::kBackupService); }, 10s));
    DropFile(box->root(), box->ExeFolder(), "CvBackupLib.dll");
  }
  ASSERT_TRUE(box->WaitForToolCommands(2, box->Real(600000) + 10s))
      << testing::PrintToString(box->Log());
  SettleRunning(*box, box->Real(60000) + 300ms);

  // Each change that found the backup service running wrote one waiting line
  // (no task runs) and stopped it; each that found it gone started it with a
  // line of its own; each watchdog start has its line.  The first change
  // found it running.
  const auto log = box->Log();
  ExpectLogFits(log, {One(kConfigRead), One(kWaitingForTask),
                      AnyOf({kWaitingForTask, kStartedByChange, kStartedByWatchdog})});
  EXPECT_EQ(TallyOf(box->ToolCommands()),
            BackupCommands(Count(log, kWaitingForTask),
                           Count(log, kStartedByChange) + Count(log, kStartedByWatchdog)));
  const auto new_backup = box->SiblingPid(ServiceSandbox::kBackupService);
  ASSERT_TRUE(new_backup.has_value());
  EXPECT_NE(*new_backup, old_backup);
  EXPECT_TRUE(box->ServiceRunning());
}

INSTANTIATE_TEST_SUITE_P(Copy, RoadOfAnUpdate,
                         testing::Values(UpdateCase{"RestDuringTheWait", true},
                                         UpdateCase{"LastFileAfterTheStop", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// An update while a backup task runs: one waiting line per minute while the
// task goes on, no stop until the task has ended; then the stop and, a minute
// later, the watchdog's start.
TEST_F(Acceptance, UpdateWaitsForTheRunningTask) {
  auto box = Start("task");
  ASSERT_TRUE(box);
  box->SetTaskRunning(true);
  DropFile(box->root(), box->ExeFolder(), "CvBackup.exe");

  ASSERT_TRUE(box->WaitForLog(4, box->Real(600000) + 10s));  // three minutes of waiting
  EXPECT_EQ(box->ToolCommands(), std::vector<std::string>{}) << "no stop while the task runs";
  EXPECT_TRUE(box->SiblingPid(ServiceSandbox::kBackupService).has_value());
  box->SetTaskRunning(false);

  ASSERT_TRUE(box->WaitForToolCommands(2, box->Real(600000) + 10s))
      << testing::PrintToString(box->Log());
  SettleRunning(*box, box->Real(60000) + 300ms);

  // At least the three minutes of waiting seen above (the questions go on
  // until the one after the task ended), one stop, and the watchdog's start.
  const auto log = box->Log();
  ExpectLogFits(log,
                {One(kConfigRead), {{kWaitingForTask}, 3, kMany}, OneOrMore(kStartedByWatchdog)});
  EXPECT_EQ(TallyOf(box->ToolCommands()), BackupCommands(1, Count(log, kStartedByWatchdog)));
  EXPECT_TRUE(box->ServiceRunning());
}

// A backup service that dies (or is stopped by hand) is started again at the
// watchdog's next tick.
TEST_F(Acceptance, WatchdogBringsBackAKilledBackupService) {
  auto box = Start("watchdog");
  ASSERT_TRUE(box);
  box->KillSibling(ServiceSandbox::kBackupService);

  ASSERT_TRUE(box->WaitForToolCommands(1, box->Real(60000) + 10s));
  SettleRunning(*box, box->Real(30000) + 300ms);

  // One start, or more when a tick came before the stand-in was up.
  const auto log = box->Log();
  ExpectLogFits(log, {One(kConfigRead), OneOrMore(kStartedByWatchdog)});
  EXPECT_EQ(TallyOf(box->ToolCommands()), BackupCommands(0, Count(log, kStartedByWatchdog)));
}

// A restart request of this installation, filed while a backup task runs, is
// carried out once the task has ended and marked as handled; the requests of
// another server name and of another entity are left alone.
TEST_F(Acceptance, RemoteRequestIsCarriedOutBetweenTasksAndMarked) {
  requests_->Add(kEntity, kServerName);
  requests_->Add(kEntity, "OUTRO-SERVIDOR");
  requests_->Add(kEntity + 1, kServerName);
  auto box = Start("request", Options(kRestartScale));
  ASSERT_TRUE(box);
  box->SetTaskRunning(true);
  const pid_t old_backup = *box->SiblingPid(ServiceSandbox::kBackupService);

  // The first poll comes two minutes after the start-up step; past it the
  // poll keeps asking the backup database while the task runs.
  std::this_thread::sleep_for(box->Real(180000));
  EXPECT_EQ(box->ToolCommands(), std::vector<std::string>{}) << "no restart while the task runs";
  EXPECT_EQ(requests_->Count(kEntity, kServerName, false), 1u);
  box->SetTaskRunning(false);

  ASSERT_TRUE(WaitFor([&] { return requests_->Count(kEntity, kServerName, true) == 1; },
                      box->Real(600000) + 10s))
      << testing::PrintToString(box->Log());
  SettleRunning(*box, box->Real(60000) + 300ms);

  // One restart pass, or more when the stand-in was not up yet five seconds
  // after a start; a stop that reached the tool after its pass's start is
  // made good by the watchdog.
  const auto log = box->Log();
  ExpectLogFits(log, {One(kConfigRead), One(kRestartedOnRequest),
                      AnyOf({kRestartedOnRequest, kStartedByWatchdog})});
  EXPECT_EQ(TallyOf(box->ToolCommands()),
            BackupCommands(Count(log, kRestartedOnRequest),
                           Count(log, kRestartedOnRequest) + Count(log, kStartedByWatchdog)));
  const auto new_backup = box->SiblingPid(ServiceSandbox::kBackupService);
  ASSERT_TRUE(new_backup.has_value());
  EXPECT_NE(*new_backup, old_backup);
  EXPECT_EQ(requests_->Count(kEntity, "OUTRO-SERVIDOR", false), 1u);
  EXPECT_EQ(requests_->Count(kEntity + 1, kServerName, false), 1u);
  EXPECT_EQ(requests_->CountAll(true), 1u);
}

// The nightly restart of the application server.  The process's wall clock
// starts at 23:59:55 (libfaketime; the monotonic clock stays real), and the
// service's scaled clock runs the time of day faster from there.
TEST_F(Acceptance, NightlyRestartOfTheApplicationServerAtMidnight) {
  const char* preload = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  if (!fs::exists(preload))
    GTEST_SKIP() << "libfaketime is not installed (apt-get install faketime)";
  SandboxOptions options = Options(0.05);
  options.env["LD_PRELOAD"] = preload;
  options.env["FAKETIME"] = "@2024-03-14 23:59:55";
  options.env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
  // A sanitized build must accept a preloaded library ahead of its run time.
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") +
                                (asan != nullptr && *asan ? ":" : "") + "verify_asan_link_order=0";

  const LogLine stopping{"Parando SrvApl da Corvane Sistemas",
                         "Loop de Tentaiva 1º de reinicialização do SrvApl."};
  const LogLine restarting{"Reiniciando SrvApl da Corvane Sistemas",
                           "Loop de Tentaiva de reinicialização do SrvApl."};

  // A pass that comes more than the nightly restart's minute of service time
  // (three real seconds here) after midnight, on a machine too busy to run it,
  // leaves that night without a restart: try again with a new process, as
  // another night.
  for (int night = 1; night <= 3; ++night) {
    SCOPED_TRACE("night " + std::to_string(night));
    auto box = Start("nightly", options);
    ASSERT_TRUE(box);
    const pid_t old_server = *box->SiblingPid(ServiceSandbox::kServerService);
    // Midnight is five seconds of service time after the start.
    if (!box->WaitForLog(2, box->Real(60000) + 2s)) {
      EXPECT_EQ(box->Log(), std::vector<LogLine>{kConfigRead});
      continue;
    }
    ASSERT_TRUE(box->WaitForToolCommands(2, box->Real(300000) + 10s))
        << testing::PrintToString(box->Log());
    ASSERT_TRUE(WaitFor(
        [&] {
          auto pid = box->SiblingPid(ServiceSandbox::kServerService);
          return pid && *pid != old_server;
        },
        10s));
    // The attempt ends with the check a minute after the start command.
    Settle(*box, box->Real(90000) + 300ms);

    EXPECT_EQ(box->Log(), (std::vector<LogLine>{kConfigRead, stopping, restarting}));
    EXPECT_EQ(box->ToolCommands(), (std::vector<std::string>{"stop CorvaneSistemasClientServer",
                                                             "start CorvaneSistemasClientServer"}));
    EXPECT_TRUE(box->ServiceRunning());
    return;
  }
  FAIL() << "no nightly restart in three nights";
}

// A stop while the change handler waits for a running task: the process stays
// until the handler has returned (it still stops the backup service), then
// exits with status 0 without a log line for the stop.
TEST_F(Acceptance, StopWhileTheChangeHandlerWaitsForATask) {
  auto box = Start("stop");
  ASSERT_TRUE(box);
  box->SetTaskRunning(true);
  DropFile(box->root(), box->DbFolder(), "atualizacao.sql");
  ASSERT_TRUE(box->WaitForLog(2, box->Real(300000) + 10s));

  box->service().Signal(SIGTERM);
  // Two more minutes of waiting: the process is still there, still waiting.
  EXPECT_FALSE(box->service().Wait(box->Real(120000)).has_value());
  EXPECT_GE(box->Log().size(), 3u);
  EXPECT_EQ(box->ToolCommands(), std::vector<std::string>{});

  box->SetTaskRunning(false);
  const std::optional<int> status = box->service().Wait(box->Real(300000) + 20s);
  ASSERT_TRUE(status.has_value()) << "the service did not end after the handler returned";
  EXPECT_EQ(*status, 0) << box->service().Stderr();

  // The tool runs on its own after the handler has handed the command over.
  EXPECT_TRUE(box->WaitForToolCommands(1, 10s));
  const auto log = box->Log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log.front(), kConfigRead);
  for (std::size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i], kWaitingForTask) << i;
  EXPECT_EQ(box->ToolCommands(), std::vector<std::string>{kStopBackup});
}

}  // namespace
}  // namespace cvb::test
