// The real executable with every part real: stand-in sibling services run by a
// stand-in service-control tool, real watched folders, the Firebird and MariaDB
// test servers, time scaled.  Each scenario checks the activity-log lines of
// each handler in their order, the commands the service-control tool received
// against those lines, and the end state (scenario/driver.h says why not one exact
// interleaving); waits only look for those to appear, so no check depends on
// how fast the machine is.

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "integration/scenario.h"
#include "scenario/scenarios.h"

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
  SandboxPlatform platform(*box);
  const Scenario run(platform);
  const Pid old_backup = platform.SiblingPid(Sibling::kBackup);

  platform.DropFile(Watched::kExecutables, "CvBackup.exe");
  if (GetParam().rest_during_wait) {
    // Well inside the handler's one-minute pause.
    std::this_thread::sleep_for(run.Real(10000));
    for (const char* f : {"CvBackupLib.dll", "CvBackup.cfg", "leiame.txt"}) {
      platform.DropFile(Watched::kExecutables, f);
    }
  } else {
    ASSERT_TRUE(run.WaitForCommands(1, run.Within(300000)));
    ASSERT_TRUE(WaitUntil(
        [&] {
          return box->SiblingGone(static_cast<pid_t>(old_backup), ServiceSandbox::kBackupService);
        },
        platform.Slack()));
    platform.DropFile(Watched::kExecutables, "CvBackupLib.dll");
  }
  ASSERT_TRUE(run.WaitForCommands(2, run.Within(600000))) << testing::PrintToString(run.Log());
  run.SettleRunningFor(60000);

  // Each change that found the backup service running wrote one waiting line
  // (no task runs) and stopped it; each that found it gone started it with a
  // line of its own; each watchdog start has its line.  The first change
  // found it running.
  const auto log = run.Log();
  ExpectLogFits(log, {One(kConfigRead), One(kWaitingForTask),
                      AnyOf({kWaitingForTask, kStartedByChange, kStartedByWatchdog})});
  EXPECT_EQ(TallyOf(platform.Commands()),
            BackupCommands(Count(log, kWaitingForTask),
                           Count(log, kStartedByChange) + Count(log, kStartedByWatchdog)));
  ExpectTheBackupServiceBack(platform, old_backup);
  EXPECT_TRUE(platform.ServiceRunning());
}

INSTANTIATE_TEST_SUITE_P(Copy, RoadOfAnUpdate,
                         testing::Values(UpdateCase{"RestDuringTheWait", true},
                                         UpdateCase{"LastFileAfterTheStop", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// An update while a backup task runs: three minutes of waiting seen.
TEST_F(Acceptance, UpdateWaitsForTheRunningTask) {
  auto box = Start("task");
  ASSERT_TRUE(box);
  SandboxPlatform platform(*box);
  Pid old_backup = 0;
  UpdateWaitsForTheRunningTask(platform, 3, old_backup);
}

// A backup service that dies (a SIGKILL, which the tool does not record) is
// started again at the watchdog's next tick.
TEST_F(Acceptance, WatchdogBringsBackAKilledBackupService) {
  auto box = Start("watchdog");
  ASSERT_TRUE(box);
  SandboxPlatform platform(*box);
  HandStop stop;
  StopTheBackupServiceByHand(platform, stop);
  ASSERT_FALSE(HasFatalFailure());
  ExpectTheWatchdogBroughtItBack(platform, stop);
}

// A restart request of this installation, filed while a backup task runs, is
// carried out once the task has ended and marked as handled.
TEST_F(Acceptance, RemoteRequestIsCarriedOutBetweenTasksAndMarked) {
  FileRestartRequests(*requests_, kEntity);
  auto box = Start("request", Options(kRestartScale));
  ASSERT_TRUE(box);
  SandboxPlatform platform(*box);
  platform.SetTaskRunning(true);
  Pid old_backup = 0;
  RestartRequestBetweenTasks(platform, *requests_, kEntity, old_backup);
}

// The nightly restart of the application server, on a service started at
// 23:59:55 (NearMidnightOptions).
TEST_F(Acceptance, NightlyRestartOfTheApplicationServerAtMidnight) {
  if (!fs::exists(kFakeTimePreload))
    GTEST_SKIP() << "libfaketime is not installed (apt-get install faketime)";
  const SandboxOptions options = NearMidnightOptions();

  OverThreeNights([&] {
    auto box = Start("nightly", options);
    if (!box) return Night::kDone;
    SandboxPlatform platform(*box);
    Night night = Night::kDone;
    Pid old_server = 0;
    NightlyRestartOfTheApplicationServer(platform, night, old_server);
    return night;
  });
}

// A stop (SIGTERM) while the change handler waits for a running task.
TEST_F(Acceptance, StopWhileTheChangeHandlerWaitsForATask) {
  auto box = Start("stop");
  ASSERT_TRUE(box);
  SandboxPlatform platform(*box);
  StopWhileTheChangeHandlerWaitsForATask(platform);
}

}  // namespace
}  // namespace cvb::test
