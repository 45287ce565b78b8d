// The real executable through faults of what it depends on: a database server
// that goes away and comes back, an activity log that cannot be written, a
// watched folder removed, a broken configuration file, a missing
// service-control tool.  After each, nothing is lost and the service still
// supervises: each handler's log lines in their order, the tool's commands
// against them and the end state show it (scenario.h says how).

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "integration/scenario.h"

namespace cvb::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Faults = ServiceScenario;

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) {
    ++n;
  }
  return n;
}

// The backup database goes away while the change handler waits for a task:
// the next question fails with its own line and counts as "no task", so the
// stop follows and the watchdog brings the backup service back.  Once the
// server is back, the questions work again: a second update waits for the
// task that still runs, and stops only when it has ended.
TEST_F(Faults, BackupDatabaseGoneDuringAWaitThenBack) {
  auto box = Start("fb-outage");
  ASSERT_TRUE(box);
  box->SetTaskRunning(true);
  DropFile(box->root(), box->ExeFolder(), "CvBackup.exe");
  ASSERT_TRUE(box->WaitForLog(3, box->Real(180000) + 10s));  // two minutes of waiting

  {
    ServerOutage firebird("CVB_FB_SCRIPT");
    firebird.Down();
    // A question asked while the server was shutting down may hang until the
    // connect time-out (60 s of real time) before it fails.
    ASSERT_TRUE(box->WaitForToolCommands(2, box->Real(180000) + 75s))
        << testing::PrintToString(box->Log());
    ASSERT_TRUE(
        WaitFor([&] { return box->SiblingPid(ServiceSandbox::kBackupService).has_value(); }, 10s));
    firebird.Up();
  }
  SettleRunning(*box, box->Real(60000) + 300ms);
  const std::size_t before = box->Log().size();
  DropFile(box->root(), box->ExeFolder(), "CvBackupLib.dll");
  ASSERT_TRUE(box->WaitForLog(before + 2, box->Real(180000) + 10s));
  EXPECT_EQ(TallyOf(box->ToolCommands())[kStopBackup], 1u) << "no stop while the task runs";
  box->SetTaskRunning(false);
  ASSERT_TRUE(WaitFor([&] { return TallyOf(box->ToolCommands())[kStopBackup] == 2; },
                      box->Real(300000) + 10s))
      << testing::PrintToString(box->Log());
  SettleRunning(*box, box->Real(60000) + 300ms);

  // Each change: its waiting lines (one per question), then the stop; the
  // failed question has its own line.  Each stop is followed by the
  // watchdog's start (more than one when a tick came before the stand-in
  // was up, or when the stop reached the tool after that start).
  const auto log = box->Log();
  ExpectLogFits(log, {One(kConfigRead), OneOrMore(kWaitingForTask), One({"GetBKPemAndamento", ""}),
                      OneOrMore(kStartedByWatchdog), OneOrMore(kWaitingForTask),
                      OneOrMore(kStartedByWatchdog)});
  EXPECT_EQ(TallyOf(box->ToolCommands()), BackupCommands(2, Count(log, kStartedByWatchdog)));
  EXPECT_TRUE(box->ServiceRunning());
}

// The central database is down for several ticks of the request poll: each
// tick logs its failed connection; once the server is back, the request filed
// before the outage is carried out and marked.
TEST_F(Faults, CentralDatabaseDownForSeveralTicksThenBack) {
  requests_->Add(kEntity, kServerName);
  ServerOutage mariadb("CVB_MYSQL_SCRIPT");
  mariadb.Down();
  auto box = Start("mysql-outage", Options(kRestartScale));
  ASSERT_TRUE(box);
  // The poll ticks two minutes after the start-up step, then every two minutes.
  ASSERT_TRUE(box->WaitForLog(4, box->Real(3 * 120000 + 10000) + 10s));
  mariadb.Up();
  requests_ = ScenarioRequests(mysql_.params, kEntity);  // its link died with the server

  ASSERT_TRUE(WaitFor([&] { return requests_->Count(kEntity, kServerName, true) == 1; },
                      box->Real(600000) + 10s))
      << testing::PrintToString(box->Log());
  SettleRunning(*box, box->Real(60000) + 300ms);

  // A failed connection per tick while the server was down, then the
  // restart (more passes, or a watchdog start, only as in
  // Acceptance.RemoteRequestIsCarriedOutBetweenTasksAndMarked).
  const auto log = box->Log();
  ExpectLogFits(
      log, {One(kConfigRead),
            {{{"Timer_Verifica_Sol_Reinicar_BKPTimer", "Falha de conexão com BD MySql às ..."}},
             3,
             kMany},
            One(kRestartedOnRequest),
            AnyOf({kRestartedOnRequest, kStartedByWatchdog})});
  EXPECT_EQ(TallyOf(box->ToolCommands()),
            BackupCommands(Count(log, kRestartedOnRequest),
                           Count(log, kRestartedOnRequest) + Count(log, kStartedByWatchdog)));
  EXPECT_EQ(requests_->CountAll(false), 0u);
  EXPECT_TRUE(box->ServiceRunning());
}

// The activity log cannot be written for a while (a folder stands where the
// file belongs).  Supervision goes on: the watchdog still starts the backup
// service and the update watch still takes changes; each line that cannot be
// written is reported to the system log (and stderr).  Once the file can be
// written again, the lines come back.
TEST_F(Faults, ActivityLogUnwritableForAWhile) {
  auto box = Start("log-outage");
  ASSERT_TRUE(box);
  const std::string log_path = box->LogPath();
  const std::string kept = box->root() + "/log-kept";
  fs::rename(log_path, kept);
  fs::create_directory(log_path);

  box->KillSibling(ServiceSandbox::kBackupService);
  ASSERT_TRUE(box->WaitForToolCommands(1, box->Real(60000) + 10s));
  SettleRunning(*box, box->Real(30000) + 300ms);
  // Each watchdog start could not write its line (more than one start when a
  // tick came before the stand-in was up).
  const std::string report = "Cannot open file \"" + log_path + "\"";
  const std::size_t starts = box->ToolCommands().size();
  EXPECT_EQ(box->ToolCommands(), std::vector<std::string>(starts, kStartBackup));
  EXPECT_EQ(Occurrences(box->service().Stderr(), report), starts) << box->service().Stderr();

  // A change: its handler fails on its waiting line, before any stop.
  DropFile(box->root(), box->ExeFolder(), "CvBackup.exe");
  ASSERT_TRUE(WaitFor([&] { return Occurrences(box->service().Stderr(), report) > starts; },
                      box->Real(120000) + 10s))
      << box->service().Stderr();
  EXPECT_EQ(box->ToolCommands(), std::vector<std::string>(starts, kStartBackup));

  fs::remove(log_path);
  fs::rename(kept, log_path);
  // The same folder's watch goes on: the next change is handled in full.
  DropFile(box->root(), box->ExeFolder(), "CvBackupLib.dll");
  ASSERT_TRUE(WaitFor([&] { return TallyOf(box->ToolCommands())[kStopBackup] == 1; },
                      box->Real(180000) + 10s))
      << testing::PrintToString(box->Log());
  SettleRunning(*box, box->Real(60000) + 300ms);

  const auto log = box->Log();
  ExpectLogFits(log, {One(kConfigRead), One(kWaitingForTask), OneOrMore(kStartedByWatchdog)});
  EXPECT_EQ(TallyOf(box->ToolCommands()),
            BackupCommands(1, starts + Count(log, kStartedByWatchdog)));
  EXPECT_EQ(Occurrences(box->service().Stderr(), report), starts + 1) << box->service().Stderr();
  EXPECT_TRUE(box->ServiceRunning());
}

// The executables folder is removed while watched: its watch ends quietly and
// a folder made again under the same name is not watched.  The other folder,
// the watchdog and the request poll go on.
TEST_F(Faults, WatchedFolderRemovedWhileWatched) {
  auto box = Start("folder-removed", Options(kRestartScale));
  ASSERT_TRUE(box);
  fs::remove(box->ExeFolder());
  fs::create_directory(box->ExeFolder());
  DropFile(box->root(), box->ExeFolder(), "CvBackup.exe");
  Settle(*box, box->Real(90000) + 300ms);
  EXPECT_EQ(box->Log(), std::vector<LogLine>{kConfigRead});
  EXPECT_EQ(box->ToolCommands(), std::vector<std::string>{});

  DropFile(box->root(), box->DbFolder(), "atualizacao.sql");
  ASSERT_TRUE(box->WaitForToolCommands(2, box->Real(180000) + 10s))
      << testing::PrintToString(box->Log());
  SettleRunning(*box, box->Real(30000) + 300ms);
  requests_->Add(kEntity, kServerName);
  ASSERT_TRUE(WaitFor([&] { return requests_->Count(kEntity, kServerName, true) == 1; },
                      box->Real(300000) + 10s))
      << testing::PrintToString(box->Log());
  SettleRunning(*box, box->Real(60000) + 300ms);

  // The change of the other folder: one waiting line, the stop, the
  // watchdog's start; then the request's restart pass (more passes or
  // starts only as in Acceptance.RemoteRequestIsCarriedOutBetweenTasksAndMarked).
  const auto log = box->Log();
  ExpectLogFits(log, {One(kConfigRead), One(kWaitingForTask), OneOrMore(kStartedByWatchdog),
                      One(kRestartedOnRequest), AnyOf({kRestartedOnRequest, kStartedByWatchdog})});
  EXPECT_EQ(TallyOf(box->ToolCommands()),
            BackupCommands(1 + Count(log, kRestartedOnRequest),
                           Count(log, kRestartedOnRequest) + Count(log, kStartedByWatchdog)));
  EXPECT_TRUE(box->ServiceRunning());
}

// A user fills the executables folder with more empty folders than the
// service's whole watch budget before it starts: that folder is watched as
// far as its own share goes, reported once, and the database-scripts folder
// and the request poll are not affected.
TEST_F(Faults, AFolderTreeBeyondTheBudgetLeavesTheOtherFolderAndThePollWorking) {
  auto box = std::make_unique<ServiceSandbox>("full-tree", Options(kRestartScale));
  ASSERT_FALSE(HasFailure());
  for (int i = 0; i < 8200; ++i) fs::create_directory(box->ExeFolder() + "/" + std::to_string(i));
  box->StartSibling(ServiceSandbox::kBackupService);
  box->StartSibling(ServiceSandbox::kServerService);
  box->StartService();
  ASSERT_TRUE(box->WaitForLog(1, 20s)) << box->service().Stderr();
  ASSERT_TRUE(WaitFor([&] { return box->WatchesInPlace(); }, 30s))
      << "the service does not watch both folders: " << box->service().Stderr();
  requests_->Add(kEntity, kServerName);
  ASSERT_TRUE(WaitFor([&] { return requests_->Count(kEntity, kServerName, true) == 1; },
                      box->Real(300000) + 20s))
      << testing::PrintToString(box->Log()) << box->service().Stderr();
  SettleRunning(*box, box->Real(60000) + 300ms);
  DropFile(box->root(), box->DbFolder(), "atualizacao.sql");
  ASSERT_TRUE(
      WaitFor([&] { return Count(box->Log(), kWaitingForTask) == 1; }, box->Real(180000) + 10s))
      << testing::PrintToString(box->Log());
  SettleRunning(*box, box->Real(60000) + 300ms);
  const std::string err = box->service().Stderr();
  EXPECT_EQ(Occurrences(err, "is watched only in part"), 1u) << err;
  EXPECT_EQ(Occurrences(err, box->ExeFolder()), 1u) << err;
  EXPECT_TRUE(box->ServiceRunning());
}

// A configuration file that holds no key (garbage or nothing) gives empty
// fields and the service runs on: the watchdog keeps the backup service up.
// One that cannot be read, or that another account than root could write or
// replace, fails the start with a clear message, never a crash.
struct ConfigCase {
  const char* name;
  void (*make)(const std::string& path);
  bool starts;
};

const ConfigCase kConfigCases[] = {
    {"BinaryGarbage",
     [](const std::string& path) {
       std::string bytes;
       for (int i = 0; i < 4096; ++i) bytes += static_cast<char>((i * 131 + 7) % 256 | 0x80);
       WriteFile(path, bytes);
     },
     true},
    {"Empty", [](const std::string& path) { WriteFile(path, ""); }, true},
    {"Directory",
     [](const std::string& path) {
       fs::remove(path);
       fs::create_directory(path);
     },
     false},
    {"Missing", [](const std::string& path) { fs::remove(path); }, false},
    // Its writer would choose the backup database and the watched folders.
    {"OwnedByAnotherUser",
     [](const std::string& path) { ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0); }, false},
    {"WritableByOthers", [](const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), 0666), 0); },
     false},
    {"InAFolderOfAnotherUser",
     [](const std::string& path) {
       ASSERT_EQ(::chown(fs::path(path).parent_path().parent_path().c_str(), 65534, 65534), 0);
     },
     false},
};

class BrokenConfiguration : public ServiceScenario,
                            public testing::WithParamInterface<ConfigCase> {};

TEST_P(BrokenConfiguration, RunsWithEmptyFieldsOrFailsTheStartClearly) {
  ServiceSandbox box(std::string("config-") + GetParam().name, Options());
  ASSERT_FALSE(HasFailure());
  const std::string ini = box.root() + "/opt/Corvane/ServidorApl/CVNCliente.ini";
  GetParam().make(ini);
  box.StartService();

  if (GetParam().starts) {
    ASSERT_TRUE(box.WaitForLog(1, 20s)) << box.service().Stderr();
    // The backup service is absent: the watchdog starts it.
    ASSERT_TRUE(box.WaitForToolCommands(1, box.Real(60000) + 10s));
    SettleRunning(box, box.Real(30000) + 300ms);
    const auto log = box.Log();
    ExpectLogFits(log, {One(kConfigRead), OneOrMore(kStartedByWatchdog)});
    EXPECT_EQ(TallyOf(box.ToolCommands()), BackupCommands(0, Count(log, kStartedByWatchdog)));
    box.service().Signal(SIGTERM);
    EXPECT_EQ(box.service().Wait(10s), std::optional<int>(0)) << box.service().Stderr();
  } else {
    EXPECT_EQ(box.service().Wait(20s), std::optional<int>(1)) << box.service().Stderr();
    const std::string err = box.service().Stderr();
    EXPECT_NE(err.find("Service failed on start: "), std::string::npos) << err;
    EXPECT_NE(err.find(ini), std::string::npos) << err;
    EXPECT_EQ(box.LogText(), "");
    EXPECT_EQ(box.ToolCommands(), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(File, BrokenConfiguration, testing::ValuesIn(kConfigCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The service-control tool is missing: every watchdog tick still issues the
// start and logs it, the administrator is told once, and the service runs on.
// When the tool is back, the next tick starts the backup service.
TEST_F(Faults, ServiceControlToolMissingForAWhile) {
  auto box = Start("tool-missing");
  ASSERT_TRUE(box);
  const std::string tool = box->root() + "/service-control.sh";
  fs::rename(tool, tool + ".away");
  box->KillSibling(ServiceSandbox::kBackupService);

  ASSERT_TRUE(box->WaitForLog(4, box->Real(60000) + 10s));  // three ticks in vain
  EXPECT_TRUE(box->ServiceRunning());
  const std::string report = "Cannot run the service-control tool '" + tool + "'";
  EXPECT_EQ(Occurrences(box->service().Stderr(), report), 1u) << box->service().Stderr();

  fs::rename(tool + ".away", tool);
  ASSERT_TRUE(WaitFor([&] { return box->SiblingPid(ServiceSandbox::kBackupService).has_value(); },
                      box->Real(30000) + 10s));
  SettleRunning(*box, box->Real(30000) + 300ms);

  // Every tick logged its start; the tool received those given once it was
  // back (more than one when a tick came before the stand-in was up).
  const auto log = box->Log();
  ExpectLogFits(log, {One(kConfigRead), {{kStartedByWatchdog}, 4, kMany}});
  const auto commands = box->ToolCommands();
  EXPECT_EQ(TallyOf(commands), BackupCommands(0, commands.size()));
  EXPECT_GE(commands.size(), 1u);
  EXPECT_LE(commands.size(), Count(log, kStartedByWatchdog) - 3);
  EXPECT_EQ(Occurrences(box->service().Stderr(), report), 1u);
  EXPECT_TRUE(box->ServiceRunning());
}

}  // namespace
}  // namespace cvb::test
