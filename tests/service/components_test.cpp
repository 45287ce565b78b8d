// The update watch and the backup watchdog alone, each over a fake host on
// the simulated clock: what they ask of the service they run in, in which
// order and when, and what they say they are doing.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/main_loop.h"
#include "control/process_control.h"
#include "harness/fakes.h"
#include "harness/sim_clock.h"
#include "service/status_board.h"
#include "service/update_watch.h"
#include "service/watchdog.h"

namespace cvb {
namespace {

using Calls = std::vector<std::string>;

// A host of both components that writes down every call as "<ms> <call>".
class RecordingHost : public UpdateWatchHost, public WatchdogHost {
 public:
  explicit RecordingHost(Clock& clock) : clock_(clock) {}

  bool IsRunningProcess(const std::string& exeFileName) override {
    Note("running? " + exeFileName);
    return backup_running;
  }
  bool BackupTaskRunning() override {
    Note("task?");
    return tasks_left > 0 && tasks_left-- > 0;
  }
  void StopBackup() override { Note("stop"); }
  void StartBackup() override { Note("start"); }
  void SetLOG(const std::string& Str_Nome_Janela, const std::string& Str_Mensagem) override {
    Note("log " + Str_Nome_Janela + ": " + Str_Mensagem);
  }
  void ArmWatchdog(Millis interval) override { Note("arm " + std::to_string(interval.count())); }
  void ReportHandlerFailure(const std::string& message) override { Note("failure " + message); }

  bool backup_running = false;
  int tasks_left = 0;  // questions that still find a task running
  Calls calls;

 private:
  void Note(const std::string& call) {
    calls.push_back(std::to_string(clock_.Now().time_since_epoch().count()) + " " + call);
  }
  Clock& clock_;
};

class ComponentTest : public testing::Test {
 protected:
  ~ComponentTest() override { clock_.Shutdown(); }

  test::SimClock clock_;
  RecordingHost host_{clock_};
  StatusBoard status_{clock_, "10.1.2.3"};
  MainLoop loop_{clock_, [](const std::string&) {}};
  test::FakeFolderWatcher folders_{clock_};
};

using BackupWatchdogTest = ComponentTest;

TEST_F(BackupWatchdogTest, StartsTheBackupServiceOnlyWhenItsProcessIsAbsent) {
  BackupWatchdog watchdog(host_, loop_, status_, [] {});
  EXPECT_FALSE(watchdog.Enabled());
  EXPECT_EQ(watchdog.Interval(), Millis(10000));

  host_.backup_running = true;
  watchdog.Check();
  EXPECT_EQ(status_.Snapshot().watchdog.starts, 0);
  EXPECT_FALSE(status_.Snapshot().watchdog.last_start);
  host_.backup_running = false;
  watchdog.Check();
  EXPECT_EQ(host_.calls,
            (Calls{"0 running? CvBackup.exe", "0 running? CvBackup.exe", "0 start",
                   "0 log Timer_VerificaSrvBackupTimer: Iniciando serviço do CvBackup"}));
  EXPECT_EQ(status_.Snapshot().watchdog.starts, 1);
  EXPECT_TRUE(status_.Snapshot().watchdog.last_start);
  // The check leaves the timer alone; arming sets both.
  EXPECT_FALSE(watchdog.Enabled());
  watchdog.Arm(Millis(60000));
  EXPECT_TRUE(watchdog.Enabled());
  EXPECT_EQ(watchdog.Interval(), Millis(60000));
}

using UpdateWatchAloneTest = ComponentTest;

// A change while the backup service runs waits a minute before every
// question, looks at its process again while a task runs, stops it once no
// task runs and arms the watchdog for a minute;
// a change while it is absent starts it and arms the watchdog for 3 minutes.
TEST_F(UpdateWatchAloneTest, AChangeStopsTheServiceBetweenTasksOrStartsIt) {
  const std::string waiting =
      "log FolderMonitorChange: Aguardando término de tarefa antes parar serviço do CvBackup";
  const struct {
    const char* name;
    bool running;
    int tasks;
    Calls calls;
    ChangeOutcome outcome;
  } cases[] = {
      {"RunningTwoTasks",
       true,
       2,
       {"0 running? cvbackup.exe", "60000 " + waiting, "60000 task?", "60000 running? cvbackup.exe",
        "120000 " + waiting, "120000 task?", "120000 running? cvbackup.exe", "180000 " + waiting,
        "180000 task?", "180000 stop", "180000 arm 60000"},
       ChangeOutcome::kBackupStopped},
      {"Absent",
       false,
       0,
       {"0 running? cvbackup.exe", "0 start",
        "0 log FolderMonitorChange: Iniciando serviço do CvBackup", "0 arm 180000"},
       ChangeOutcome::kBackupStarted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateWatch watch(host_, loop_, folders_, status_, [] {});
    host_.calls.clear();
    host_.backup_running = c.running;
    host_.tasks_left = c.tasks;
    const std::int64_t start = clock_.Elapsed().count();
    watch.OnChange();
    Calls relative;
    for (const std::string& call : host_.calls) {
      const std::size_t space = call.find(' ');
      relative.push_back(std::to_string(std::stoll(call.substr(0, space)) - start) +
                         call.substr(space));
    }
    EXPECT_EQ(relative, c.calls);
    EXPECT_EQ(status_.Snapshot().change.outcome, c.outcome);
    EXPECT_FALSE(status_.Snapshot().task_wait.waiting);
  }
}

TEST_F(UpdateWatchAloneTest, StopEndsBothWatchesAndALaterStartUpStepStartsNone) {
  folders_.AddDirectory("/repo/S36");
  folders_.AddDirectory("/repo/SCRIPTS/S36");
  UpdateWatch watch(host_, loop_, folders_, status_, [] {});
  EXPECT_EQ(watch.Watch("/repo/S36", "/nowhere"), "");
  EXPECT_TRUE(watch.ExeMonitor().Active());
  EXPECT_FALSE(watch.DbMonitor().Active());
  EXPECT_EQ(watch.Watch("/repo/S36", "/repo/SCRIPTS/S36"), "");
  EXPECT_EQ(folders_.ActiveWatches("/repo/SCRIPTS/S36"), 1);
  ASSERT_EQ(watch.Folders().size(), 2u);
  EXPECT_TRUE(watch.Folders()[0].watched);
  EXPECT_EQ(watch.Folders()[1].path, "/repo/SCRIPTS/S36");

  watch.Stop();
  EXPECT_FALSE(watch.ExeMonitor().Active());
  EXPECT_FALSE(watch.DbMonitor().Active());
  EXPECT_EQ(watch.Watch("/repo/S36", "/repo/SCRIPTS/S36"), "");
  EXPECT_FALSE(watch.ExeMonitor().Active());
  clock_.RunFor(Millis(1000));
  EXPECT_EQ(folders_.ActiveWatches("/repo/S36"), 0);
  EXPECT_EQ(folders_.ActiveWatches("/repo/SCRIPTS/S36"), 0);
  EXPECT_TRUE(host_.calls.empty());
}

}  // namespace
}  // namespace cvb
