// The start-up step, the folder-change handler and the backup watchdog, as
// timelines on the simulated clock: the real service object and main loop
// over fakes (process list and service-control tool, folder watches, backup
// database, central database).  The service object is made at t = 0, when the
// simulated local time is 14:07:09.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "clients/fleet_report_statement.h"
#include "control/process_control.h"
#include "harness/service_on_fakes.h"
#include "service/check.h"

namespace cvb {
namespace {

using test::LogLine;
using Strings = std::vector<std::string>;

constexpr const char* kChange = "FolderMonitorChange";
constexpr const char* kWatchdog = "Timer_VerificaSrvBackupTimer";
constexpr const char* kWaiting = "Aguardando término de tarefa antes parar serviço do CvBackup";
constexpr const char* kStarting = "Iniciando serviço do CvBackup";
constexpr const char* kGone =
    "Processo do CvBackup não está em execução, fim da espera por término de tarefa";

// The time of day the log shows at `ms` after the start of the test.
std::string TimeAt(std::int64_t ms) {
  const std::int64_t s = (14 * 3600 + 7 * 60 + 9) + ms / 1000;
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(s / 3600 % 24),
                static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
  return text;
}

LogLine Line(const char* operation, std::int64_t ms, const char* message) {
  return {operation, message, TimeAt(ms)};
}

class UpdateWatchTest : public ::testing::Test, protected test::ServiceOnFakes {
 protected:
  UpdateWatchTest() {
    system_.AddService(kBackupService, image::kBackup);
    folders_.AddDirectory(exe_dir_);
    folders_.AddDirectory(db_dir_);
  }

  // The main loop runs from t = 0; the service is started at `start_at`.
  void Begin(std::int64_t start_at = 0) {
    StartClockThread(clock_, [this] { loop_->Run(); });
    RunTo(start_at);
    StartService();
  }
  void RunTo(std::int64_t ms) { clock_.RunFor(Millis(ms) - clock_.Elapsed()); }

  // Service-control commands as "stop@65000".
  Strings Commands() const {
    Strings out;
    for (const auto& c : system_.Commands()) {
      EXPECT_EQ(c.service, kBackupService);
      out.push_back(c.action + "@" + std::to_string(c.at.time_since_epoch().count()));
    }
    return out;
  }
  std::vector<LogLine> Lines() const { return LogLines({kChange, kWatchdog}); }

  const std::string exe_dir_ = (dir_ / "repo" / "S36").string();
  const std::string db_dir_ = (dir_ / "repo" / "SCRIPTS" / "S36").string();
};

TEST_F(UpdateWatchTest, StartUpPointsBothMonitorsAtTheConfiguredFolders) {
  system_.StartProcess(image::kBackup);
  Begin();
  RunTo(2999);
  EXPECT_FALSE(svc_->Updates().ExeMonitor().Active());
  RunTo(3000);
  EXPECT_EQ(svc_->Updates().ExeMonitor().FolderName(), exe_dir_);
  EXPECT_EQ(svc_->Updates().DbMonitor().FolderName(), db_dir_);
  EXPECT_TRUE(svc_->Updates().ExeMonitor().Active());
  EXPECT_TRUE(svc_->Updates().DbMonitor().Active());
  EXPECT_EQ(folders_.ActiveWatches(exe_dir_), 1);
  EXPECT_EQ(folders_.ActiveWatches(db_dir_), 1);
  EXPECT_TRUE(svc_->Requests().Enabled());
  EXPECT_FALSE(svc_->StartUpTimer().Enabled());
  EXPECT_EQ(svc_->Watchdog().Interval(), Millis(10000));
  // One tick only, and no log line of its own.
  RunTo(20000);
  EXPECT_EQ(folders_.ActiveWatches(exe_dir_), 1);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(UpdateWatchTest, ChangeWhileTheServiceRunsAndNoTaskRuns) {
  system_.StartProcess(image::kBackup);
  Begin();
  RunTo(5000);
  folders_.Change(exe_dir_ + "/CvBackup.exe");
  RunTo(64999);
  EXPECT_TRUE(Commands().empty());
  RunTo(65000);
  EXPECT_EQ(Commands(), Strings{"stop@65000"});
  EXPECT_EQ(Lines(), std::vector<LogLine>{Line(kChange, 65000, kWaiting)});
  EXPECT_EQ(svc_->Watchdog().Interval(), Millis(60000));
  EXPECT_TRUE(svc_->Watchdog().Enabled());
  // The process has gone 2 s after the stop; the watchdog, re-armed by the
  // stop, finds it absent a full period later.
  RunTo(125000);
  EXPECT_EQ(Commands(), (Strings{"stop@65000", "start@125000"}));
  EXPECT_EQ(Lines(), (std::vector<LogLine>{Line(kChange, 65000, kWaiting),
                                           Line(kWatchdog, 125000, kStarting)}));
  EXPECT_EQ(firebird_.Calls().size(), 1u);
}

// The stop for an update is noted for the state report.
TEST_F(UpdateWatchTest, TheStopForAnUpdateIsNotedForTheReport) {
  system_.StartProcess(image::kBackup);
  Begin(1000);
  RunTo(5000);
  const std::unique_ptr<FleetReportSource> source = MakeOwnReportSource(*svc_);
  EXPECT_FALSE(source->Current().since_update_stop.has_value());
  folders_.Change(exe_dir_ + "/CvBackup.exe");
  RunTo(125000);
  const FleetReport report = source->Current();
  ASSERT_TRUE(report.since_update_stop.has_value());
  EXPECT_EQ(*report.since_update_stop, Millis(60000));  // stopped at 65000
}

TEST_F(UpdateWatchTest, ATaskThatRunsFiveMoreMinutes) {
  system_.StartProcess(image::kBackup);
  firebird_.TaskRunsUntil(MonoTime(Millis(5000 + 5 * 60000)));
  Begin();
  RunTo(5000);
  folders_.Change(db_dir_ + "/script.sql");
  RunTo(15 * 60000);
  std::vector<LogLine> expected;
  for (int minute = 1; minute <= 5; ++minute) {
    expected.push_back(Line(kChange, 5000 + minute * 60000, kWaiting));
  }
  expected.push_back(Line(kWatchdog, 305000 + 60000, kStarting));
  EXPECT_EQ(Lines(), expected);
  // Stopped at the first question after the task ended, never while it ran.
  EXPECT_EQ(Commands(), (Strings{"stop@305000", "start@365000"}));
  EXPECT_EQ(firebird_.Calls().size(), 5u);
}

TEST_F(UpdateWatchTest, ChangeWhileTheServiceIsAbsentStartsItAtOnce) {
  Begin();
  RunTo(5000);
  folders_.Change(exe_dir_ + "/a");
  RunTo(5000);
  EXPECT_EQ(Commands(), Strings{"start@5000"});
  EXPECT_EQ(Lines(), std::vector<LogLine>{Line(kChange, 5000, kStarting)});
  EXPECT_EQ(svc_->Watchdog().Interval(), Millis(180000));
  // The process comes up 2 s later; stopped by hand, it is found absent at
  // the end of the 180 s period that the change armed.
  RunTo(100000);
  system_.KillImage(image::kBackup);
  RunTo(185000);
  EXPECT_EQ(Commands(), (Strings{"start@5000", "start@185000"}));
  EXPECT_EQ(Lines().back(), Line(kWatchdog, 185000, kStarting));
  EXPECT_TRUE(firebird_.Calls().empty());
}

// A backup process that dies while a change waits for its task (a crash, a
// power cut) leaves the task's flag set, which only the backup service
// clears: the wait ends at the look at the process after the next question,
// with a line saying so, and the stop and the watchdog follow as after any
// wait.
TEST_F(UpdateWatchTest, ABackupProcessThatDiesDuringTheWaitEndsIt) {
  system_.StartProcess(image::kBackup);
  firebird_.TaskRunsUntil(MonoTime(Millis(60 * 60000)));  // the flag left set
  Begin();
  RunTo(5000);
  folders_.Change(exe_dir_ + "/CvBackup.exe");
  RunTo(100000);
  system_.KillImage(image::kBackup);
  RunTo(10 * 60000);
  EXPECT_EQ(Lines(), (std::vector<LogLine>{
                         Line(kChange, 65000, kWaiting), Line(kChange, 125000, kWaiting),
                         Line(kChange, 125000, kGone), Line(kWatchdog, 185000, kStarting)}));
  EXPECT_EQ(Commands(), (Strings{"stop@125000", "start@185000"}));
  EXPECT_EQ(svc_->Watchdog().Interval(), Millis(60000));
  EXPECT_EQ(system_.Pids(image::kBackup).size(), 1u);
  EXPECT_EQ(firebird_.Calls().size(), 2u);  // the questions at 65000 and 125000
}

// A central server that trickles its answers holds a poll, and so the main
// thread, only for the poll's conversation budget, well under the watchdog's
// period: the backup service, gone just before each poll, comes back at the
// watchdog's next tick (polls at 123000 + k * 120000, each held 5 s; ticks
// every 10 s).  With a budget of 120 s it came back 120 s later.
TEST_F(UpdateWatchTest, ATricklingCentralServerHoldsTheWatchdogBackOnlyBriefly) {
  system_.StartProcess(image::kBackup);
  mysql_.SetTrickle(&clock_);
  Begin();
  Strings expected;
  for (std::int64_t poll = 123000; poll < 10 * 60000; poll += 120000) {
    RunTo(poll - 500);
    system_.KillImage(image::kBackup);
    RunTo(poll + 20000);
    expected.push_back("start@" + std::to_string(poll + 7000));
    EXPECT_EQ(Commands(), expected) << "the poll at " << poll;
  }
  EXPECT_GE(mysql_.Connects(), 1);
  EXPECT_TRUE(events_.Entries().empty());
}

// Many files copied while the service runs: one event for the first, one more
// for all that came while its handler waited.
struct BurstCase {
  const char* name;
  std::int64_t stop_delay;
  Strings commands;
  std::vector<LogLine> lines;
};

class Burst : public UpdateWatchTest, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(Burst, GivesOneEventThenExactlyOneMore) {
  system_.SetStopDelay(Millis(GetParam().stop_delay));
  system_.StartProcess(image::kBackup);
  Begin();
  RunTo(5000);
  for (int i = 0; i < 40; ++i) {
    folders_.Change(exe_dir_ + "/lib/file" + std::to_string(i));
    RunTo(5000 + (i + 1) * 1000);
  }
  RunTo(10 * 60000);
  EXPECT_EQ(Commands(), GetParam().commands);
  EXPECT_EQ(Lines(), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Burst,
    ::testing::Values(
        // Already gone when the second event comes: started at once.
        BurstCase{"ServiceGoneBySecondEvent",
                  0,
                  {"stop@65000", "start@65000"},
                  {Line(kChange, 65000, kWaiting), Line(kChange, 65000, kStarting)}},
        // Still running: the second event waits a minute more and stops again;
        // the watchdog, held back meanwhile, then finds it gone.
        BurstCase{"ServiceStillRunningAtSecondEvent",
                  2000,
                  {"stop@65000", "stop@125000", "start@125000"},
                  {Line(kChange, 65000, kWaiting), Line(kChange, 125000, kWaiting),
                   Line(kWatchdog, 125000, kStarting)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateWatchTest, AChangeInEachFolderAtOnceIsHandledOneAfterTheOther) {
  system_.StartProcess(image::kBackup);
  Begin();
  RunTo(5000);
  folders_.Change(exe_dir_ + "/a");
  folders_.Change(db_dir_ + "/b");
  RunTo(10 * 60000);
  // The second handler starts when the first returned, with the process
  // still there (it goes 2 s after the stop): a second full wait.
  EXPECT_EQ(Commands(), (Strings{"stop@65000", "stop@125000", "start@125000"}));
  EXPECT_EQ(Lines(),
            (std::vector<LogLine>{Line(kChange, 65000, kWaiting), Line(kChange, 125000, kWaiting),
                                  Line(kWatchdog, 125000, kStarting)}));
}

TEST_F(UpdateWatchTest, AChangeInTheAfterAStopStateLeavesTheRunningPeriodAlone) {
  system_.StartProcess(image::kBackup);
  Begin();
  RunTo(5000);
  folders_.Change(exe_dir_ + "/a");
  // Stop at 65000, watchdog every 60000 from there: the start at 125000
  // brings the process back at 127000.
  RunTo(130000);
  ASSERT_EQ(Commands(), (Strings{"stop@65000", "start@125000"}));
  folders_.Change(exe_dir_ + "/b");
  // Stop at 190000 sets the interval it already has: the period that ran out
  // at 185000 while the handler waited ticks once at 190000 (the process is
  // still there), and the next tick stays on the grid at 245000, not 250000.
  RunTo(6 * 60000);
  EXPECT_EQ(Commands(), (Strings{"stop@65000", "start@125000", "stop@190000", "start@245000"}));
  EXPECT_EQ(Lines().back(), Line(kWatchdog, 245000, kStarting));
}

TEST_F(UpdateWatchTest, WatchdogAndRequestPollAreHeldBackThenTickOnceEach) {
  system_.SetStopDelay(Millis(0));
  system_.StartProcess(image::kBackup);
  Begin();
  RunTo(5000);
  folders_.Change(exe_dir_ + "/a");
  // Stop at 65000; the watchdog restarts it at 125000 (up at 127000).
  RunTo(126000);
  ASSERT_EQ(Commands(), (Strings{"stop@65000", "start@125000"}));
  const int polls_before = mysql_.Connects();
  EXPECT_EQ(polls_before, 1);  // the request poll at 123000
  firebird_.TaskRunsUntil(MonoTime(Millis(300000)));
  RunTo(130000);
  folders_.Change(exe_dir_ + "/b");
  // The handler waits from 130000 to 310000.  Meanwhile the watchdog (185000,
  // 245000, 305000) and the request poll (243000) run out; each ticks once
  // when the handler returns, the watchdog finding the process stopped.
  RunTo(310000);
  EXPECT_EQ(Commands(), (Strings{"stop@65000", "start@125000", "stop@310000", "start@310000"}));
  EXPECT_EQ(mysql_.Connects(), polls_before + 1);
  // Then both go on at their own pace, on their own grids.
  RunTo(362999);
  EXPECT_EQ(mysql_.Connects(), polls_before + 1);
  RunTo(363000);
  EXPECT_EQ(mysql_.Connects(), polls_before + 2);
  RunTo(400000);
  EXPECT_EQ(Commands().size(), 4u);
}

// Any user can run a program named CvBackup.exe: the watchdog does not take
// it for the backup service, starts the service, and then leaves it alone.
TEST_F(UpdateWatchTest, AUsersProcessOfTheBackupNameDoesNotHoldTheWatchdogBack) {
  system_.StartProcess(image::kBackup, /*privileged=*/false);
  Begin();
  RunTo(60000);
  EXPECT_EQ(Commands(), Strings{"start@10000"});
  EXPECT_EQ(Lines(), std::vector<LogLine>{Line(kWatchdog, 10000, kStarting)});
}

TEST_F(UpdateWatchTest, FoldersMissingAtStartMeanNoWatchAndTheWatchdogAt10Seconds) {
  folders_.RemoveDirectory(dir_.string());
  system_.StartProcess(image::kBackup);
  Begin();
  RunTo(3000);
  EXPECT_FALSE(svc_->Updates().ExeMonitor().Active());
  EXPECT_FALSE(svc_->Updates().DbMonitor().Active());
  EXPECT_TRUE(svc_->Requests().Enabled());
  EXPECT_FALSE(svc_->StartUpTimer().Enabled());
  // The folders appearing later change nothing.
  folders_.AddDirectory(exe_dir_);
  folders_.Change(exe_dir_ + "/a");
  RunTo(25000);
  system_.KillImage(image::kBackup);
  RunTo(60 * 60000 - 5000);
  system_.KillImage(image::kBackup);
  RunTo(60 * 60000);
  EXPECT_EQ(Commands(), (Strings{"start@30000", "start@3600000"}));
  EXPECT_EQ(svc_->Watchdog().Interval(), Millis(10000));
  EXPECT_EQ(folders_.ActiveWatches(exe_dir_), 0);
}

TEST_F(UpdateWatchTest, SlowStartRunsTheStepAgainWithTheConfiguredFolders) {
  system_.StartProcess(image::kBackup);
  // The first tick at 3000 comes before the configuration has been read.
  Begin(4000);
  EXPECT_FALSE(svc_->Updates().ExeMonitor().Active());
  EXPECT_EQ(svc_->Updates().ExeMonitor().FolderName(), "");
  EXPECT_TRUE(svc_->Requests().Enabled());
  // Reading it enabled Timer_Iniciar again: a second tick 3000 ms later.
  RunTo(6999);
  EXPECT_FALSE(svc_->Updates().ExeMonitor().Active());
  RunTo(7000);
  EXPECT_TRUE(svc_->Updates().ExeMonitor().Active());
  EXPECT_EQ(folders_.ActiveWatches(exe_dir_), 1);
  EXPECT_TRUE(svc_->Updates().DbMonitor().Active());
  EXPECT_EQ(svc_->Updates().DbMonitor().FolderName(), db_dir_);
  EXPECT_FALSE(svc_->StartUpTimer().Enabled());
  // The watches work.
  folders_.Change(exe_dir_ + "/a");
  RunTo(67000);
  EXPECT_EQ(Lines(), std::vector<LogLine>{Line(kChange, 67000, kWaiting)});
  // Enabling the request poll again left its period alone: 3000 + 120000.
  RunTo(122999);
  EXPECT_EQ(mysql_.Connects(), 0);
  RunTo(123000);
  EXPECT_EQ(mysql_.Connects(), 1);
}

// A refused watch stops neither the other monitor nor the request poll: the
// step is tried again at every tick, and the host hears of the failure once
// while it repeats (not every 3 s), and again when it comes back after the
// step got through or failed otherwise.
TEST_F(UpdateWatchTest, ARefusedWatchIsReportedOnceAndTriedAgainWhileThePollRuns) {
  folders_.RefuseWatch(exe_dir_, true);
  Begin();
  RunTo(9000);
  EXPECT_FALSE(svc_->Updates().ExeMonitor().Active());
  EXPECT_TRUE(svc_->Updates().DbMonitor().Active()) << "the other folder is watched all the same";
  EXPECT_TRUE(svc_->StartUpTimer().Enabled());
  EXPECT_TRUE(svc_->Requests().Enabled()) << "the poll runs all the same";
  EXPECT_EQ(events_.Entries().size(), 1u) << "one report for three refused runs";
  EXPECT_EQ(folders_.ActiveWatches(db_dir_), 1);
  // The poll's period runs from the first tick of the step: 3000 + 120000.
  RunTo(122999);
  EXPECT_EQ(mysql_.Connects(), 0);
  RunTo(123000);
  EXPECT_EQ(mysql_.Connects(), 1);
  EXPECT_EQ(events_.Entries().size(), 1u);
  folders_.RefuseWatch(exe_dir_, false);
  RunTo(126000);
  EXPECT_TRUE(svc_->Updates().ExeMonitor().Active());
  EXPECT_FALSE(svc_->StartUpTimer().Enabled());
  EXPECT_EQ(folders_.ActiveWatches(exe_dir_), 1);
  EXPECT_EQ(folders_.ActiveWatches(db_dir_), 1);
  EXPECT_EQ(events_.Entries().size(), 1u);
  for (const auto& e : events_.Entries()) EXPECT_EQ(e.source, kExecutableName);
}

// A failure that escapes the change handler (the log cannot be written) is
// reported as a timer handler's is, and the folder goes on being watched.
TEST_F(UpdateWatchTest, AFailureOfTheChangeHandlerIsReportedAndTheWatchGoesOn) {
  Begin();
  RunTo(5000);
  // The log file cannot be opened.
  std::filesystem::remove(LogPath());
  std::filesystem::create_directory(LogPath());
  folders_.Change(exe_dir_ + "/a");
  RunTo(6000);
  EXPECT_EQ(Commands(), Strings{"start@5000"});
  ASSERT_EQ(events_.Entries().size(), 1u);
  EXPECT_EQ(events_.Entries()[0].source, kExecutableName);
  EXPECT_NE(events_.Entries()[0].text.find("LOG_CvBackup_upt.txt"), std::string::npos)
      << events_.Entries()[0].text;
  // What the handler did before the failure stands; the watchdog kept its state.
  EXPECT_EQ(svc_->Watchdog().Interval(), Millis(10000));
  std::filesystem::remove(LogPath());
  system_.KillImage(image::kBackup);  // the one started at 5000, before it is up
  RunTo(8000);
  folders_.Change(exe_dir_ + "/b");
  RunTo(8000);
  EXPECT_EQ(Commands(), (Strings{"start@5000", "start@8000"}));
  EXPECT_EQ(Lines(), std::vector<LogLine>{Line(kChange, 8000, kStarting)});
  EXPECT_EQ(svc_->Watchdog().Interval(), Millis(180000));
}

// The status says what each component did: the watchdog started the absent
// backup service at 10000; no change, question or poll has come yet.
TEST_F(UpdateWatchTest, TheStatusSaysWhatEachComponentDid) {
  Begin();
  RunTo(10000);
  const ServiceStatus status = svc_->StatusNow();
  EXPECT_EQ(status.watchdog.starts, 1);
  ASSERT_TRUE(status.watchdog.last_start);
  EXPECT_EQ(status.watchdog.last_start->second, 19) << "14:07:19, 10 s after the start";
  EXPECT_EQ(status.change.outcome, ChangeOutcome::kNone);
  EXPECT_FALSE(status.task_wait.waiting);
  EXPECT_FALSE(status.probe.at);
  EXPECT_EQ(status.poll.result, PollResult::kNotYet);
  EXPECT_FALSE(status.nightly.in_progress);
}

TEST_F(UpdateWatchTest, CheckShowsWhetherEachFolderExists) {
  folders_.RemoveDirectory(db_dir_);
  StartService();
  std::ostringstream out;
  EXPECT_TRUE(CheckFolders(svc_->platform(), svc_->Config(), out));
  EXPECT_EQ(out.str(), "Folder_EXE: " + exe_dir_ + " (exists)\nFolder_DB: " + db_dir_ +
                           " (missing: no watch will start)\n");
}

}  // namespace
}  // namespace cvb
