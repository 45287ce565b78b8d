// The service's status as the handlers report it, on the simulated clock: the
// real service object and main loop over fakes.  The service object is made
// at t = 0, when the simulated local time is 14:07:09 (05/03/2024).

#include <gtest/gtest.h>

#include <string>

#include "control/process_control.h"
#include "harness/service_on_fakes.h"
#include "service/status_text.h"

namespace cvb {
namespace {

std::string Clock(const std::optional<LocalTime>& t) {
  if (!t) return "never";
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", t->hour, t->minute, t->second);
  return text;
}

class ServiceStatusTest : public ::testing::Test, protected test::ServiceOnFakes {
 protected:
  explicit ServiceStatusTest(LocalTime start = test::SimClock::DefaultStart())
      : test::ServiceOnFakes(start) {
    system_.AddService(kBackupService, image::kBackup);
    system_.AddService(kAppServerService, image::kAppServer);
    folders_.AddDirectory(exe_dir_);
    folders_.AddDirectory(db_dir_);
  }

  void Begin() {
    StartClockThread(clock_, [this] { loop_->Run(); });
    StartService();
  }
  void RunTo(std::int64_t ms) { clock_.RunFor(Millis(ms) - clock_.Elapsed()); }

  const std::string exe_dir_ = (dir_ / "repo" / "S36").string();
  const std::string db_dir_ = (dir_ / "repo" / "SCRIPTS" / "S36").string();
};

TEST_F(ServiceStatusTest, ShowsTheWatchedFoldersAndTheSiblings) {
  const std::uint32_t backup = system_.StartProcess(image::kBackup);
  Begin();
  ServiceStatus s = svc_->StatusNow();
  ASSERT_EQ(s.folders.size(), 2u);
  EXPECT_FALSE(s.folders[0].watched);
  EXPECT_NE(s.config_path.find("CVNCliente.ini"), std::string::npos);
  RunTo(3000);
  s = svc_->StatusNow();
  EXPECT_EQ(s.folders[0].path, exe_dir_);
  EXPECT_TRUE(s.folders[0].watched);
  EXPECT_EQ(s.folders[0].watches, 1u);
  EXPECT_EQ(s.folders[1].path, db_dir_);
  EXPECT_TRUE(s.folders[1].watched);
  ASSERT_EQ(s.siblings.size(), 2u);
  EXPECT_EQ(s.siblings[0].pid, backup);
  EXPECT_EQ(s.siblings[1].pid, 0u);
}

// A change while a task runs for five more minutes: the wait shows since when
// and how many questions it has asked; once it is over, what came of it.
TEST_F(ServiceStatusTest, AWaitForTheBackupTaskShowsItsStartAndQuestions) {
  system_.StartProcess(image::kBackup);
  firebird_.TaskRunsUntil(MonoTime(Millis(5000 + 5 * 60000)));
  Begin();
  RunTo(5000);
  folders_.Change(exe_dir_ + "/CvBackup.exe");
  RunTo(5000 + 3 * 60000 + 1);
  ServiceStatus s = svc_->StatusNow();
  EXPECT_TRUE(s.task_wait.waiting);
  EXPECT_EQ(s.task_wait.waiter, TaskWaiter::kFolderChange);
  EXPECT_EQ(Clock(s.task_wait.since), "14:07:14");
  EXPECT_EQ(s.task_wait.questions, 3);
  EXPECT_TRUE(s.probe.task_running);
  EXPECT_EQ(Clock(s.probe.at), "14:10:14");
  EXPECT_EQ(s.change.outcome, ChangeOutcome::kHandling);
  EXPECT_EQ(StatusLine(s),
            "Aguardando término de tarefa desde 14:07:14, pergunta 3 (mudança nas pastas)");

  RunTo(5000 + 5 * 60000 + 1);
  s = svc_->StatusNow();
  EXPECT_FALSE(s.task_wait.waiting);
  EXPECT_FALSE(s.probe.task_running);
  EXPECT_EQ(s.change.outcome, ChangeOutcome::kBackupStopped);
  EXPECT_EQ(Clock(s.change.done), "14:12:14");
  // The watchdog brings the backup service back a minute after the stop.
  RunTo(5000 + 6 * 60000 + 1);
  s = svc_->StatusNow();
  EXPECT_EQ(s.watchdog.starts, 1);
  EXPECT_EQ(Clock(s.watchdog.last_start), "14:13:14");
}

class NightlyStatusTest : public ServiceStatusTest {
 protected:
  NightlyStatusTest() : ServiceStatusTest(test::MakeLocalTime(2024, 3, 5, 23, 59, 50)) {}
};

// The nightly restart's line: the midnight to come, then the one that came,
// with the application server's old and new process ids.
TEST_F(NightlyStatusTest, ShowsTheOldAndNewProcessIds) {
  const std::uint32_t old_server = system_.StartProcess(image::kAppServer);
  Begin();
  RunTo(1000);
  ServiceStatus s = svc_->StatusNow();
  EXPECT_FALSE(s.nightly.last_at.has_value());
  EXPECT_EQ(Clock(s.nightly.next_midnight), "00:00:00");
  EXPECT_EQ(s.nightly.next_midnight->day, 6);
  RunTo(11000);
  s = svc_->StatusNow();
  EXPECT_TRUE(s.nightly.in_progress);
  EXPECT_EQ(s.nightly.old_pid, old_server);
  RunTo(11000 + 3 * 60000);
  s = svc_->StatusNow();
  EXPECT_FALSE(s.nightly.in_progress);
  EXPECT_EQ(s.nightly.attempts, 1);
  EXPECT_EQ(s.nightly.old_pid, old_server);
  EXPECT_NE(s.nightly.new_pid, 0u);
  EXPECT_NE(s.nightly.new_pid, old_server);
  EXPECT_EQ(s.nightly.last_at->day, 6);
  EXPECT_EQ(s.nightly.next_midnight->day, 7);
}

}  // namespace
}  // namespace cvb
