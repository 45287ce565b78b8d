// The real executable through faults of what it depends on: a database server
// that goes away and comes back, an activity log that cannot be written, a
// watched folder removed, a broken configuration file, a missing
// service-control tool.  After each, nothing is lost and the service still
// supervises: the exact log lines and tool commands show it.

#include <signal.h>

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

// Checks a log against a pattern in which `kWaitingForTask` entries stand for
// one or more waiting lines in a row (how many depends on when a server went
// down relative to the one-minute pauses), and an entry with an empty message
// for one line of that operation with any non-empty message.
void ExpectLog(const std::vector<LogLine>& log, const std::vector<LogLine>& pattern) {
  std::size_t i = 0;
  for (const LogLine& want : pattern) {
    ASSERT_LT(i, log.size()) << "missing " << testing::PrintToString(want) << " in "
                             << testing::PrintToString(log);
    if (want == kWaitingForTask) {
      ASSERT_EQ(log[i], want) << i << " in " << testing::PrintToString(log);
      while (i < log.size() && log[i] == kWaitingForTask) ++i;
    } else if (want.message.empty()) {
      EXPECT_EQ(log[i].op, want.op) << i << " in " << testing::PrintToString(log);
      EXPECT_FALSE(log[i].message.empty()) << i;
      ++i;
    } else {
      EXPECT_EQ(log[i], want) << i << " in " << testing::PrintToString(log);
      ++i;
    }
  }
  EXPECT_EQ(i, log.size()) << "more lines than expected: " << testing::PrintToString(log);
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
  const std::size_t before = box->Log().size();
  DropFile(box->root(), box->ExeFolder(), "CvBackupLib.dll");
  ASSERT_TRUE(box->WaitForLog(before + 2, box->Real(180000) + 10s));
  EXPECT_EQ(box->ToolCommands().size(), 2u) << "no stop while the task runs";
  box->SetTaskRunning(false);
  ASSERT_TRUE(box->WaitForToolCommands(4, box->Real(300000) + 10s))
      << testing::PrintToString(box->Log());
  Settle(*box, box->Real(60000) + 300ms);

  ExpectLog(box->Log(), {kConfigRead,
                         kWaitingForTask,
                         {"GetBKPemAndamento", ""},
                         kStartedByWatchdog,
                         kWaitingForTask,
                         kStartedByWatchdog});
  EXPECT_EQ(box->ToolCommands(),
            (std::vector<std::string>{kStopBackup, kStartBackup, kStopBackup, kStartBackup}));
  EXPECT_TRUE(box->ServiceRunning());
}

// The central database is down for several ticks of the request poll: each
// tick logs its failed connection; once the server is back, the request filed
// before the outage is carried out and marked.
TEST_F(Faults, CentralDatabaseDownForSeveralTicksThenBack) {
  requests_->Add(kEntity, kServerName);
  ServerOutage mariadb("CVB_MYSQL_SCRIPT");
  mariadb.Down();
  auto box = Start("mysql-outage");
  ASSERT_TRUE(box);
  // The poll ticks two minutes after the start-up step, then every two minutes.
  ASSERT_TRUE(box->WaitForLog(4, box->Real(3 * 120000 + 10000) + 10s));
  mariadb.Up();
  requests_ = std::make_unique<RequestTable>(mysql_.params);  // its link died with the server

  ASSERT_TRUE(WaitFor([&] { return requests_->Count(kEntity, kServerName, true) == 1; },
                      box->Real(600000) + 10s))
      << testing::PrintToString(box->Log());
  Settle(*box, box->Real(60000) + 300ms);

  const auto log = box->Log();
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log.front(), kConfigRead);
  for (std::size_t i = 1; i + 1 < log.size(); ++i) {
    EXPECT_EQ(log[i].op, "Timer_Verifica_Sol_Reinicar_BKPTimer") << i;
    EXPECT_EQ(log[i].message.rfind("Falha de conexão com BD MySql às ", 0), 0u) << log[i].message;
  }
  EXPECT_EQ(log.back(), kRestartedOnRequest);
  EXPECT_EQ(box->ToolCommands(), (std::vector<std::string>{kStopBackup, kStartBackup}));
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
  ASSERT_TRUE(
      WaitFor([&] { return box->SiblingPid(ServiceSandbox::kBackupService).has_value(); }, 10s));
  // A change: its handler fails on its waiting line, before any stop.
  DropFile(box->root(), box->ExeFolder(), "CvBackup.exe");
  const std::string report = "Cannot open file \"" + log_path + "\"";
  ASSERT_TRUE(WaitFor([&] { return Occurrences(box->service().Stderr(), report) >= 2; },
                      box->Real(120000) + 10s))
      << box->service().Stderr();
  EXPECT_EQ(box->ToolCommands(), std::vector<std::string>{kStartBackup});

  fs::remove(log_path);
  fs::rename(kept, log_path);
  // The same folder's watch goes on: the next change is handled in full.
  DropFile(box->root(), box->ExeFolder(), "CvBackupLib.dll");
  ASSERT_TRUE(box->WaitForToolCommands(3, box->Real(180000) + 10s))
      << testing::PrintToString(box->Log());
  Settle(*box, box->Real(60000) + 300ms);

  EXPECT_EQ(box->Log(), (std::vector<LogLine>{kConfigRead, kWaitingForTask, kStartedByWatchdog}));
  EXPECT_EQ(box->ToolCommands(),
            (std::vector<std::string>{kStartBackup, kStopBackup, kStartBackup}));
  EXPECT_EQ(Occurrences(box->service().Stderr(), report), 2u) << box->service().Stderr();
  EXPECT_TRUE(box->ServiceRunning());
}

// The executables folder is removed while watched: its watch ends quietly and
// a folder made again under the same name is not watched.  The other folder,
// the watchdog and the request poll go on.
TEST_F(Faults, WatchedFolderRemovedWhileWatched) {
  auto box = Start("folder-removed");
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
  requests_->Add(kEntity, kServerName);
  ASSERT_TRUE(WaitFor([&] { return requests_->Count(kEntity, kServerName, true) == 1; },
                      box->Real(300000) + 10s))
      << testing::PrintToString(box->Log());
  Settle(*box, box->Real(60000) + 300ms);

  EXPECT_EQ(box->Log(), (std::vector<LogLine>{kConfigRead, kWaitingForTask, kStartedByWatchdog,
                                              kRestartedOnRequest}));
  EXPECT_EQ(box->ToolCommands(),
            (std::vector<std::string>{kStopBackup, kStartBackup, kStopBackup, kStartBackup}));
  EXPECT_TRUE(box->ServiceRunning());
}

// A configuration file that holds no key (garbage or nothing) gives empty
// fields and the service runs on: the watchdog keeps the backup service up.
// One that cannot be read fails the start with a clear message, never a crash.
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
    Settle(box, box.Real(30000) + 300ms);
    EXPECT_EQ(box.Log(), (std::vector<LogLine>{kConfigRead, kStartedByWatchdog}));
    EXPECT_EQ(box.ToolCommands(), std::vector<std::string>{kStartBackup});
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
  Settle(*box, box->Real(30000) + 300ms);

  const auto log = box->Log();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log.front(), kConfigRead);
  EXPECT_TRUE(std::all_of(log.begin() + 1, log.end(), [](const LogLine& l) {
    return l == kStartedByWatchdog;
  })) << testing::PrintToString(log);
  EXPECT_EQ(box->ToolCommands(), std::vector<std::string>{kStartBackup});
  EXPECT_EQ(Occurrences(box->service().Stderr(), report), 1u);
  EXPECT_TRUE(box->ServiceRunning());
}

}  // namespace
}  // namespace cvb::test
