#include "scenario/scenarios.h"

#include <thread>

#include <gtest/gtest.h>

namespace cvb::test {

void ExpectTheBackupServiceBack(ScenarioPlatform& platform, Pid old_backup) {
  const Pid now = platform.SiblingPid(Sibling::kBackup);
  EXPECT_NE(now, 0u) << "the backup service does not run";
  EXPECT_NE(now, old_backup) << "the backup service runs as the same process";
}

void UpdateWaitsForTheRunningTask(ScenarioPlatform& platform, std::size_t minutes,
                                  Pid& old_backup) {
  Scenario run(platform);
  old_backup = platform.SiblingPid(Sibling::kBackup);
  platform.SetTaskRunning(true);
  platform.DropFile(Watched::kExecutables, "CvBackup.exe");

  ASSERT_TRUE(run.WaitForLog(1 + minutes, run.Within(600000)));  // the minutes of waiting
  EXPECT_EQ(platform.Commands(), std::vector<std::string>{}) << "no stop while the task runs";
  EXPECT_EQ(platform.SiblingPid(Sibling::kBackup), old_backup);
  platform.SetTaskRunning(false);

  ASSERT_TRUE(run.WaitForCommands(2, run.Within(600000))) << testing::PrintToString(run.Log());
  run.SettleRunningFor(60000);

  // At least the minutes of waiting seen above (the questions go on until
  // the one after the task ended), one stop, and the watchdog's start.
  const auto log = run.Log();
  ExpectLogFits(
      log, {One(kConfigRead), {{kWaitingForTask}, minutes, kMany}, OneOrMore(kStartedByWatchdog)});
  EXPECT_EQ(TallyOf(platform.Commands()), BackupCommands(1, Count(log, kStartedByWatchdog)));
  EXPECT_TRUE(platform.ServiceRunning());
}

void StopTheBackupServiceByHand(ScenarioPlatform& platform, HandStop& stop) {
  Scenario run(platform);
  stop.old_backup = platform.SiblingPid(Sibling::kBackup);
  ASSERT_NE(stop.old_backup, 0u) << "the backup service does not run";
  stop.commands = platform.StopSiblingByHand(Sibling::kBackup);
  if (testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(run.WaitForCommands(stop.commands + 1, run.Within(60000)))
      << testing::PrintToString(run.Log());
}

void ExpectTheWatchdogBroughtItBack(ScenarioPlatform& platform, const HandStop& stop) {
  Scenario run(platform);
  run.SettleRunningFor(30000);
  const auto log = run.Log();
  ExpectLogFits(log, {One(kConfigRead), OneOrMore(kStartedByWatchdog)});
  EXPECT_EQ(TallyOf(platform.Commands()),
            BackupCommands(stop.commands, Count(log, kStartedByWatchdog)));
  ExpectTheBackupServiceBack(platform, stop.old_backup);
}

std::unique_ptr<RequestTable> ScenarioRequests(const MySqlParams& params, int entity) {
  return std::make_unique<RequestTable>(params, std::vector<std::int32_t>{entity, entity + 1});
}

void FileRestartRequests(RequestTable& requests, int entity) {
  requests.Clear();
  requests.Add(entity, kServerName);
  requests.Add(entity, "OUTRO-SERVIDOR");
  requests.Add(entity + 1, kServerName);
}

void RestartRequestBetweenTasks(ScenarioPlatform& platform, RequestTable& requests, int entity,
                                Pid& old_backup) {
  Scenario run(platform);
  old_backup = platform.SiblingPid(Sibling::kBackup);

  // The first poll comes two minutes after the start-up step; past it the
  // poll keeps asking the backup database while the task runs.
  std::this_thread::sleep_for(run.Real(180000));
  EXPECT_EQ(platform.Commands(), std::vector<std::string>{}) << "no restart while the task runs";
  EXPECT_EQ(requests.Count(entity, kServerName, false), 1u);
  platform.SetTaskRunning(false);

  ASSERT_TRUE(
      WaitUntil([&] { return requests.Count(entity, kServerName, true) == 1; }, run.Within(600000)))
      << testing::PrintToString(run.Log());
  run.SettleRunningFor(60000);

  const auto log = run.Log();
  ExpectLogFits(log, {One(kConfigRead), One(kRestartedOnRequest),
                      AnyOf({kRestartedOnRequest, kStartedByWatchdog})});
  EXPECT_EQ(TallyOf(platform.Commands()),
            BackupCommands(Count(log, kRestartedOnRequest),
                           Count(log, kRestartedOnRequest) + Count(log, kStartedByWatchdog)));
  ExpectTheBackupServiceBack(platform, old_backup);
  EXPECT_EQ(requests.Count(entity, "OUTRO-SERVIDOR", false), 1u);
  EXPECT_EQ(requests.Count(entity + 1, kServerName, false), 1u);
  EXPECT_EQ(requests.CountAll(true), 1u);
}

void NightlyRestartOfTheApplicationServer(ScenarioPlatform& platform, Night& night,
                                          Pid& old_server) {
  const LogLine stopping{"Parando SrvApl da Corvane Sistemas",
                         "Loop de Tentaiva 1º de reinicialização do SrvApl."};
  const LogLine restarting{"Reiniciando SrvApl da Corvane Sistemas",
                           "Loop de Tentaiva de reinicialização do SrvApl."};
  Scenario run(platform);
  night = Night::kDone;
  old_server = platform.SiblingPid(Sibling::kServer);
  // Midnight is a few seconds of service time after the start.
  if (!run.WaitForLog(2, run.Within(60000))) {
    EXPECT_EQ(run.Log(), std::vector<LogLine>{kConfigRead});
    night = Night::kMissed;
    return;
  }
  ASSERT_TRUE(run.WaitForCommands(2, run.Within(300000))) << testing::PrintToString(run.Log());
  ASSERT_TRUE(run.WaitForNewSibling(Sibling::kServer, old_server, platform.Slack()));
  // The attempt ends with the check a minute after the start command.
  run.Settle(run.Real(90000) + platform.QuietMargin());

  EXPECT_EQ(run.Log(), (std::vector<LogLine>{kConfigRead, stopping, restarting}));
  EXPECT_EQ(platform.Commands(), (std::vector<std::string>{kStopServer, kStartServer}));
  EXPECT_TRUE(platform.ServiceRunning());
}

void OverThreeNights(const std::function<Night()>& night) {
  // A pass that comes more than the nightly restart's minute of service time
  // after midnight, on a machine too busy to run it, leaves that night
  // without a restart: try again with a new installation, as another night.
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE("night " + std::to_string(n));
    if (night() == Night::kDone || testing::Test::HasFatalFailure()) return;
  }
  FAIL() << "no nightly restart in three nights";
}

void StopWhileTheChangeHandlerWaitsForATask(ScenarioPlatform& platform,
                                            const std::function<void()>& stop_requested) {
  Scenario run(platform);
  platform.SetTaskRunning(true);
  platform.DropFile(Watched::kDatabase, "atualizacao.sql");
  ASSERT_TRUE(run.WaitForLog(2, run.Within(300000)));

  platform.RequestServiceStop();
  if (testing::Test::HasFatalFailure()) return;
  if (stop_requested) stop_requested();
  // Two more minutes of waiting: the process is still there, still waiting.
  EXPECT_FALSE(platform.WaitForServiceExit(run.Real(120000)).has_value());
  EXPECT_GE(run.Log().size(), 3u);
  EXPECT_EQ(platform.Commands(), std::vector<std::string>{});

  platform.SetTaskRunning(false);
  const std::optional<int> status =
      platform.WaitForServiceExit(run.Real(300000) + 2 * platform.Slack());
  ASSERT_TRUE(status.has_value()) << "the service did not end after the handler returned";
  EXPECT_EQ(*status, 0) << platform.Diagnostics();

  // The command runs on its own after the handler has handed it over.
  EXPECT_TRUE(run.WaitForCommands(1, platform.Slack()));
  const auto log = run.Log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log.front(), kConfigRead);
  for (std::size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i], kWaitingForTask) << i;
  EXPECT_EQ(platform.Commands(), std::vector<std::string>{kStopBackup});
}

}  // namespace cvb::test
