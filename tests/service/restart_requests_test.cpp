// The restart-request poll on the simulated clock, against a scripted central
// database.

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <stdexcept>

#include "log/activity_log.h"
#include "service/check.h"
#include "service/restart_requests_fixture.h"

namespace cvb {
namespace {

using test::RestartRequestsFixture;

const std::string kSelect =
    "select entidade_id, nome_servidor, data_solicitacao, solicitacao_atendida from "
    "bkp_solicita_reinicializacao where entidade_id = 77  and nome_servidor = 'srv\\'01'  and "
    "solicitacao_atendida = 0";
const std::string kUpdate =
    "update bkp_solicita_reinicializacao set solicitacao_atendida = 1 where entidade_id = 77  "
    "and nome_servidor = 'srv\\'01'";

class RestartRequestsTest : public RestartRequestsFixture {
 protected:
  // The central database answers `rows` to every select and records when
  // the update came.
  void OpenRequests(std::size_t rows) {
    mysql_.SetScript({nullptr, [rows](const std::string&) { return rows; },
                      [this](const std::string&) { update_at_ = Ms(clock_.Now()); }});
  }
  std::atomic<std::int64_t> update_at_{-1};
};

TEST_F(RestartRequestsTest, NoOpenRequestOneSelectNoLineAndDisconnected) {
  OpenRequests(0);
  Tick();
  EXPECT_EQ(mysql_.Statements(), std::vector<std::string>{kSelect});
  EXPECT_EQ(mysql_.Connects(), 1);
  EXPECT_FALSE(mysql_.AnyConnected());
  EXPECT_TRUE(LogLines().empty());
  EXPECT_TRUE(system_.Commands().empty());
  EXPECT_TRUE(firebird_.Calls().empty());
  EXPECT_EQ(clock_.Elapsed(), Millis(0));
}

TEST_F(RestartRequestsTest, OneRequestRestartsTheServiceThenMarksAndDisconnects) {
  OpenRequests(1);
  Tick();
  EXPECT_EQ(ProbesAt(), std::vector<std::int64_t>{0});
  EXPECT_EQ(CommandsAt(), (std::vector<std::string>{"stop CorvaneSistemasBackup@0",
                                                    "start CorvaneSistemasBackup@30000"}));
  EXPECT_EQ(LogLines(),
            std::vector<std::string>{Line("Reiniciando CvBackup", "14:07:39", test::kRestartLine)});
  EXPECT_EQ(mysql_.Statements(), (std::vector<std::string>{kSelect, kUpdate}));
  EXPECT_EQ(update_at_, 35000);
  EXPECT_EQ(clock_.Elapsed(), Millis(35000));
  EXPECT_FALSE(mysql_.AnyConnected());
  EXPECT_EQ(system_.Pids(test::kBackupImage).size(), 1u);
}

// A backup task that runs for an hour: the poll asks the backup database once
// a minute, not as fast as it answers, writes nothing meanwhile and restarts
// the service within a minute of the task's end.
TEST_F(RestartRequestsTest, WhileATaskRunsAsksOnceAMinuteAndWritesNothing) {
  OpenRequests(2);
  constexpr std::int64_t kTaskEnd = 3600000 + 20000;
  std::atomic<bool> stopped_while_task_ran{false};
  firebird_.SetAnswer([&](const FirebirdAttachment&) -> std::optional<std::string> {
    const bool running = Ms(clock_.Now()) < kTaskEnd;
    if (running && !system_.Commands().empty()) stopped_while_task_ran = true;
    return running ? "S" : "N";
  });
  Tick();
  std::vector<std::int64_t> expected;
  for (std::int64_t at = 0; at <= kTaskEnd + 60000; at += 60000) expected.push_back(at);
  EXPECT_EQ(ProbesAt(), expected);
  EXPECT_EQ(ProbesAt().size(), 62u) << "61 while the task runs, one after";
  EXPECT_FALSE(stopped_while_task_ran);
  const std::int64_t stop_at = expected.back();
  EXPECT_EQ(CommandsAt(), (std::vector<std::string>{
                              "stop CorvaneSistemasBackup@" + std::to_string(stop_at),
                              "start CorvaneSistemasBackup@" + std::to_string(stop_at + 30000)}));
  EXPECT_EQ(LogLines(),
            std::vector<std::string>{Line("Reiniciando CvBackup", "15:08:39", test::kRestartLine)});
  EXPECT_EQ(mysql_.Statements(), (std::vector<std::string>{kSelect, kUpdate}));
}

// The backup process dies in the middle of a task (a crash, a power cut): the
// flag it left set no longer holds the poll, which ends its wait at the next
// look at the process, with a line saying so, and restarts the service.
TEST_F(RestartRequestsTest, ABackupProcessThatDiesDuringATaskEndsTheWait) {
  OpenRequests(1);
  firebird_.SetAnswer([&](const FirebirdAttachment&) -> std::optional<std::string> {
    if (Ms(clock_.Now()) == 60000) system_.KillImage(test::kBackupImage);
    return Ms(clock_.Now()) < 3600000 ? "S" : "N";  // left set for an hour
  });
  Tick();
  EXPECT_EQ(ProbesAt(), (std::vector<std::int64_t>{0, 60000}));
  EXPECT_EQ(CommandsAt(), (std::vector<std::string>{"stop CorvaneSistemasBackup@60000",
                                                    "start CorvaneSistemasBackup@90000"}));
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{
                Line("Reiniciando CvBackup", "14:08:09",
                     "Processo do CvBackup não está em execução, fim da espera por término de "
                     "tarefa"),
                Line("Reiniciando CvBackup", "14:08:39", test::kRestartLine)}));
  EXPECT_EQ(mysql_.Statements(), (std::vector<std::string>{kSelect, kUpdate}));
  EXPECT_EQ(update_at_, 95000);
}

// The service stops in the middle of a pass: the pass gives its start (the
// backup service must not stay down), skips the look 5 s later and marks the
// requests at once; the stop writes no line.  A stop while the poll waits for
// a task ends the wait: no pass is begun, nothing is marked.
TEST_F(RestartRequestsTest, AStopDuringAPassMarksTheRestartItGave) {
  OpenRequests(1);
  StartPolling();
  clock_.RunFor(Millis(130000));  // the poll at 120000 stopped the service
  svc_->ServiceStop();
  clock_.RunFor(Millis(60000));
  EXPECT_EQ(CommandsAt(), (std::vector<std::string>{"stop CorvaneSistemasBackup@120000",
                                                    "start CorvaneSistemasBackup@150000"}));
  EXPECT_EQ(mysql_.Statements(), (std::vector<std::string>{kSelect, kUpdate}));
  EXPECT_EQ(update_at_, 150000);
  EXPECT_EQ(LogLines(),
            std::vector<std::string>{Line("Reiniciando CvBackup", "14:09:39", test::kRestartLine)});
  EXPECT_FALSE(mysql_.AnyConnected());
  EXPECT_TRUE(events_.Entries().empty());
}

TEST_F(RestartRequestsTest, AStopWhileThePollWaitsForATaskBeginsNoPass) {
  OpenRequests(1);
  firebird_.TaskRunsUntil(MonoTime(Millis(600000)));
  StartPolling();
  clock_.RunFor(Millis(200000));  // the poll at 120000 waits for the task
  svc_->ServiceStop();
  clock_.RunFor(Millis(1));  // the wait ends with the stop, not at its next question
  EXPECT_FALSE(svc_->Status().Snapshot().task_wait.waiting);
  clock_.RunFor(Millis(15 * 60000));
  EXPECT_TRUE(system_.Commands().empty());
  EXPECT_EQ(mysql_.Statements(), std::vector<std::string>{kSelect});
  EXPECT_TRUE(LogLines().empty());
  EXPECT_TRUE(events_.Entries().empty());
  EXPECT_LE(firebird_.Calls().size(), 3u);
}

TEST_F(RestartRequestsTest, ServiceThatDoesNotComeUpGetsPassAfterPassOneLineEach) {
  OpenRequests(1);
  system_.SetBroken(kBackupService, true);
  std::atomic<int> probes{0};
  firebird_.SetAnswer([&](const FirebirdAttachment&) -> std::optional<std::string> {
    if (++probes == 3) system_.SetBroken(kBackupService, false);
    return "N";
  });
  Tick();
  EXPECT_EQ(ProbesAt(), (std::vector<std::int64_t>{0, 35000, 70000}));
  EXPECT_EQ(CommandsAt(), (std::vector<std::string>{
                              "stop CorvaneSistemasBackup@0",
                              "start CorvaneSistemasBackup@30000",
                              "stop CorvaneSistemasBackup@35000",
                              "start CorvaneSistemasBackup@65000",
                              "stop CorvaneSistemasBackup@70000",
                              "start CorvaneSistemasBackup@100000",
                          }));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            Line("Reiniciando CvBackup", "14:07:39", test::kRestartLine),
                            Line("Reiniciando CvBackup", "14:08:14", test::kRestartLine),
                            Line("Reiniciando CvBackup", "14:08:49", test::kRestartLine)}));
  EXPECT_EQ(mysql_.Statements(), (std::vector<std::string>{kSelect, kUpdate}));
  EXPECT_EQ(update_at_, 105000);
  EXPECT_FALSE(mysql_.AnyConnected());
}

TEST_F(RestartRequestsTest, ConnectFailureWritesOneLineEveryTick) {
  mysql_.SetScript(
      {[] { throw std::runtime_error("Can't connect to server on '10.20.30.40' (110)"); }, nullptr,
       nullptr});
  StartPolling();
  clock_.RunFor(Millis(360000));
  // The address is masked in the message, never in the operation.
  const std::string failure = " - Can't connect to server on '10.20...' (110)";
  const std::string op = "Timer_Verifica_Sol_Reinicar_BKPTimer";
  const std::string prefix = "Falha de conexão com BD MySql às 05/03/2024 ";
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            Line(op, "14:09:09", prefix + "14:09:09" + failure),
                            Line(op, "14:11:09", prefix + "14:11:09" + failure),
                            Line(op, "14:13:09", prefix + "14:13:09" + failure),
                        }));
  EXPECT_EQ(mysql_.Connects(), 3);
  EXPECT_TRUE(mysql_.Statements().empty());
  EXPECT_TRUE(system_.Commands().empty());
  EXPECT_TRUE(events_.Entries().empty());
}

TEST_F(RestartRequestsTest, ConnectFailureAtExactlyMidnightLeavesTheTimeOut) {
  clock_.SetLocalTime(test::MakeLocalTime(2024, 3, 5, 0, 0, 0));
  mysql_.SetScript({[] { throw std::runtime_error("boom"); }, nullptr, nullptr});
  Tick();
  EXPECT_EQ(LogLines(),
            std::vector<std::string>{Line("Timer_Verifica_Sol_Reinicar_BKPTimer", "00:00:00",
                                          "Falha de conexão com BD MySql às 05/03/2024 - boom")});
}

TEST_F(RestartRequestsTest, FailureAfterConnectingLeavesTheConnectionOpenForTheNextTick) {
  std::atomic<int> selects{0};
  mysql_.SetScript({nullptr,
                    [&](const std::string&) -> std::size_t {
                      if (++selects == 1) {
                        throw std::runtime_error(
                            "Table 'backup.bkp_solicita_reinicializacao' doesn't exist");
                      }
                      return 0;
                    },
                    nullptr});
  Tick();
  EXPECT_EQ(LogLines(), std::vector<std::string>{
                            Line("Erro ao reiniciar CvBackup", "14:07:09",
                                 "Table 'backup.bkp_solicita_reinicializacao' doesn't exist")});
  EXPECT_TRUE(mysql_.AnyConnected());
  EXPECT_EQ(mysql_.Connects(), 1);

  Tick();  // reuses the open connection, then closes it as usual
  EXPECT_EQ(mysql_.Connects(), 1);
  EXPECT_EQ(mysql_.Statements(), (std::vector<std::string>{kSelect, kSelect}));
  EXPECT_FALSE(mysql_.AnyConnected());
  EXPECT_EQ(LogLines().size(), 1u);
}

// A failure before the restart was given (here the start command) writes its
// line and leaves the requests open: marking them would lose them.  The next
// tick carries them out.
TEST_F(RestartRequestsTest, FailureBeforeTheStartLeavesTheRequestsOpenThenWritesTheLine) {
  OpenRequests(1);
  tool_.FailAction("start", "The service-control tool could not be started");
  Tick();
  EXPECT_EQ(CommandsAt(), std::vector<std::string>{"stop CorvaneSistemasBackup@0"});
  EXPECT_EQ(mysql_.Statements(), std::vector<std::string>{kSelect});
  EXPECT_EQ(update_at_, -1);
  EXPECT_EQ(LogLines(),
            std::vector<std::string>{Line("Erro ao reiniciar CvBackup", "14:07:39",
                                          "The service-control tool could not be started")});
  EXPECT_TRUE(mysql_.AnyConnected());

  tool_.FailAction("start", "");
  Tick();
  EXPECT_EQ(mysql_.Statements(), (std::vector<std::string>{kSelect, kSelect, kUpdate}));
  EXPECT_EQ(update_at_, 30000 + 35000);
  EXPECT_FALSE(mysql_.AnyConnected());
}

// A failure after a restart was given (a later pass's stop) still marks the
// requests; a failure of that update is then the one written.
TEST_F(RestartRequestsTest, UpdateFailureAfterALoopFailureIsTheOneWritten) {
  mysql_.SetScript({nullptr, [](const std::string&) -> std::size_t { return 1; },
                    [](const std::string&) {
                      throw std::runtime_error("Lost connection to server during query");
                    }});
  system_.SetBroken(kBackupService, true);  // the first pass's start brings nothing up
  std::atomic<int> probes{0};
  firebird_.SetAnswer([&](const FirebirdAttachment&) -> std::optional<std::string> {
    if (++probes == 2) tool_.FailAction("stop", "The service-control tool could not be started");
    return "N";
  });
  Tick();
  EXPECT_EQ(CommandsAt(), (std::vector<std::string>{"stop CorvaneSistemasBackup@0",
                                                    "start CorvaneSistemasBackup@30000"}));
  EXPECT_EQ(mysql_.Statements(), (std::vector<std::string>{kSelect, kUpdate}));
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{Line("Reiniciando CvBackup", "14:07:39", test::kRestartLine),
                                      Line("Erro ao reiniciar CvBackup", "14:07:44",
                                           "Lost connection to server during query")}));
}

TEST_F(RestartRequestsTest, UpdateFailureAfterARestartIsWrittenAndTheRequestsStayOpen) {
  std::atomic<int> updates{0};
  mysql_.SetScript({nullptr, [](const std::string&) -> std::size_t { return 1; },
                    [&](const std::string&) {
                      if (++updates == 1) throw std::runtime_error("Lock wait timeout exceeded");
                    }});
  Tick();
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{
                Line("Reiniciando CvBackup", "14:07:39", test::kRestartLine),
                Line("Erro ao reiniciar CvBackup", "14:07:44", "Lock wait timeout exceeded")}));
  // The request is still open: the next tick restarts again and marks it.
  Tick();
  EXPECT_EQ(system_.Commands().size(), 4u);
  EXPECT_EQ(mysql_.Statements(), (std::vector<std::string>{kSelect, kUpdate, kSelect, kUpdate}));
  EXPECT_FALSE(mysql_.AnyConnected());
}

TEST_F(RestartRequestsTest, LogThatCannotBeWrittenLeavesTheTick) {
  mysql_.SetScript({[] { throw std::runtime_error("boom"); }, nullptr, nullptr});
  // A folder where the log file should be: it cannot be opened for writing.
  std::filesystem::create_directory(LogPath());
  EXPECT_THROW(Tick(), LogError);
  EXPECT_EQ(mysql_.Connects(), 1);
}

TEST_F(RestartRequestsTest, PollThroughTheTimerWhileRestartsTakeLongerThanAPeriod) {
  // Requests stay open for the first two polls, then none is found.
  std::atomic<int> selects{0};
  mysql_.SetScript(
      {nullptr, [&](const std::string&) -> std::size_t { return ++selects <= 2; }, nullptr});
  system_.SetBroken(kBackupService, true);
  std::atomic<int> probes{0};
  firebird_.SetAnswer([&](const FirebirdAttachment&) -> std::optional<std::string> {
    if (++probes == 4) system_.SetBroken(kBackupService, false);
    return "N";
  });
  StartPolling();
  clock_.RunFor(Millis(600000));
  // Tick at 120 s: four passes (140 s) end at 260 s; the period that ran out
  // meanwhile gives one tick at once, which restarts again (35 s) and ends at
  // 295 s; the next ticks come on the timer's grid, at 360, 480 and 600 s.
  EXPECT_EQ(ProbesAt(), (std::vector<std::int64_t>{120000, 155000, 190000, 225000, 260000}));
  EXPECT_EQ(selects, 5);
  EXPECT_EQ(LogLines().size(), 5u);
  EXPECT_FALSE(mysql_.AnyConnected());
  EXPECT_TRUE(events_.Entries().empty());
}

// --- the check switch's section --------------------------------------------

TEST_F(RestartRequestsTest, CheckCountsOpenRequestsWithTheSelectAlone) {
  OpenRequests(2);
  std::ostringstream out;
  EXPECT_TRUE(CheckCentralDatabase(svc_->platform(), svc_->Config(), out));
  EXPECT_EQ(out.str(), "Central database: 2 open request(s)\n");
  EXPECT_EQ(mysql_.Statements(), std::vector<std::string>{kSelect});
  EXPECT_FALSE(mysql_.AnyConnected());
  EXPECT_TRUE(system_.Commands().empty());
  EXPECT_FALSE(std::filesystem::exists(LogPath()));
}

TEST_F(RestartRequestsTest, CheckReportsAFailureWithTheAddressMasked) {
  struct Case {
    const char* what;
    test::FakeMySql::Script script;
  };
  const Case cases[] = {
      {"connect",
       {[] { throw std::runtime_error("Access denied for user 'cvb'@'10.20.30.40'"); }, nullptr,
        nullptr}},
      {"select",
       {nullptr,
        [](const std::string&) -> std::size_t {
          throw std::runtime_error("Access denied for user 'cvb'@'10.20.30.40'");
        },
        nullptr}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mysql_.SetScript(c.script);
    std::ostringstream out;
    EXPECT_FALSE(CheckCentralDatabase(svc_->platform(), svc_->Config(), out));
    EXPECT_EQ(out.str(), "Central database: error: Access denied for user 'cvb'@'10.20...'\n");
  }
  EXPECT_FALSE(mysql_.AnyConnected());
  EXPECT_FALSE(std::filesystem::exists(LogPath()));
}

// The server's text stays on the one line of the check: line breaks and
// terminal escapes are made printable, as in the log.
TEST_F(RestartRequestsTest, CheckPrintsTheServerTextOnOneLine) {
  mysql_.SetScript({[] {
                      throw std::runtime_error(
                          "Access denied\r\nCentral database: 9 open request(s)\x1b[2J");
                    },
                    nullptr, nullptr});
  std::ostringstream out;
  EXPECT_FALSE(CheckCentralDatabase(svc_->platform(), svc_->Config(), out));
  EXPECT_EQ(out.str(),
            "Central database: error: Access denied | Central database: 9 open request(s)?[2J\n");
}

}  // namespace
}  // namespace cvb
