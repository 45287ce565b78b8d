// The status board: what the handlers report, as the snapshot shows it, and
// the three renderings of a status.

#include "service/status_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "harness/still_clock.h"
#include "service/status_text.h"

namespace cvb {
namespace {

using test::MakeLocalTime;

// Prints every field down to the millisecond and the weekday, so one string comparison checks the
// whole time. Weekdays count from Sunday as 0: 2026-12-17, a Thursday, ends in w4.
std::string Text(const LocalTime& t) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d w%d", t.year, t.month,
                t.day, t.hour, t.minute, t.second, t.millisecond, t.weekday);
  return buffer;
}

// `name` becomes the test's suffix, so it must be unique and hold only characters gtest accepts in
// a test name. `ms` may be negative, for a step back in time.
struct AfterCase {
  const char* name;
  LocalTime from;
  long long ms;
  const char* expected;
};

class LocalAfterTest : public ::testing::TestWithParam<AfterCase> {};

TEST_P(LocalAfterTest, MovesOnTheCalendar) {
  EXPECT_EQ(Text(LocalAfter(GetParam().from, Millis(GetParam().ms))), GetParam().expected);
}

// Each case crosses a different boundary, and the weekday must move with the date. 90500 ms after
// 23:59:00 on 31 December is 00:00:30.500 in the next year; 2 s before 00:00:01 on 1 March 2024
// falls on 29 February.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalAfterTest,
    ::testing::Values(AfterCase{"WithinADay", MakeLocalTime(2026, 12, 17, 12, 3, 10), 120000,
                                "2026-12-17 12:05:10.000 w4"},
                      AfterCase{"OverMidnightAndYearEnd", MakeLocalTime(2026, 12, 31, 23, 59, 0),
                                90500, "2027-01-01 00:00:30.500 w5"},
                      AfterCase{"LeapDay", MakeLocalTime(2024, 2, 28, 23, 0, 0), 3600000,
                                "2024-02-29 00:00:00.000 w4"},
                      AfterCase{"Back", MakeLocalTime(2024, 3, 1, 0, 0, 1), -2000,
                                "2024-02-29 23:59:59.000 w4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NextMidnight, IsTheStartOfTheNextDay) {
  EXPECT_EQ(Text(NextMidnight(MakeLocalTime(2024, 2, 28, 23, 59, 59))),
            "2024-02-29 00:00:00.000 w4");
  // A time already at midnight gives the following midnight, a full day later, not itself.
  EXPECT_EQ(Text(NextMidnight(MakeLocalTime(2024, 2, 29, 0, 0, 0))), "2024-03-01 00:00:00.000 w5");
}

class StatusBoardTest : public ::testing::Test {
 protected:
  // Declared before `board_`, whose initializer takes it. The time stays at 12:03:10, so every
  // time the board notes in these tests is that one.
  test::StillClock clock_{MakeLocalTime(2026, 12, 17, 12, 3, 10)};
  StatusBoard board_{clock_, "10.20.30.40"};
};

TEST_F(StatusBoardTest, AWaitCountsItsQuestionsAndEnds) {
  board_.ChangeSeen();
  board_.TaskWaitBegan(TaskWaiter::kFolderChange);
  board_.ProbeAnswered(true);
  // A question that fails counts like one that is answered, hence 2 below.
  board_.ProbeFailed("unavailable database");
  ServiceStatus s = board_.Snapshot();
  EXPECT_TRUE(s.task_wait.waiting);
  EXPECT_EQ(s.task_wait.questions, 2);
  EXPECT_EQ(s.change.outcome, ChangeOutcome::kHandling);
  EXPECT_EQ(s.probe.failure, "unavailable database");
  // An answer clears the failure text left by the question before it.
  board_.ProbeAnswered(false);
  board_.TaskWaitEnded();
  board_.ChangeHandled(ChangeOutcome::kBackupStopped);
  s = board_.Snapshot();
  EXPECT_FALSE(s.task_wait.waiting);
  EXPECT_TRUE(s.probe.failure.empty());
  EXPECT_FALSE(s.probe.task_running);
  EXPECT_EQ(s.change.outcome, ChangeOutcome::kBackupStopped);
  // A question outside a wait counts for none.
  board_.TaskWaitBegan(TaskWaiter::kRestartRequest, 1);
  // The second argument is where the count starts, here one question already asked. The three
  // questions of the wait that ended are not carried over.
  EXPECT_EQ(board_.Snapshot().task_wait.questions, 1);
}

TEST_F(StatusBoardTest, ThePollCountsWhatItCarriedOutAndMasksTheServer) {
  board_.PollBegan();
  EXPECT_EQ(board_.Snapshot().poll.result, PollResult::kRunning);
  // One mark and one poll ended as carried out make a count of 1, not 2, and the failed poll that
  // follows leaves that count alone.
  board_.RequestsMarked();
  board_.PollEnded(PollResult::kCarriedOut, "", Millis(120000));
  board_.PollBegan();
  board_.PollEnded(PollResult::kConnectFailed, "Can't connect to server on '10.20.30.40'",
                   Millis(120000));
  const ServiceStatus s = board_.Snapshot();
  EXPECT_EQ(s.poll.carried_out, 1);
  EXPECT_EQ(s.poll.result, PollResult::kConnectFailed);
  // The address is masked inside the message as well as in `central_server`; only its first two
  // groups remain.
  EXPECT_EQ(s.poll.failure, "Can't connect to server on '10.20...'");
  // The next poll is due the given delay after the poll's end: 12:03:10 plus 120 s.
  EXPECT_EQ(Text(*s.poll.next_due), "2026-12-17 12:05:10.000 w4");
  EXPECT_EQ(s.central_server, "10.20...");
  // The three renderings are joined so that one search shows the full address in none of them.
  const std::string text = StatusText(s) + StatusJson(s) + StatusLine(s);
  EXPECT_EQ(text.find("10.20.30.40"), std::string::npos) << text;
}

TEST_F(StatusBoardTest, TheNightlyRestartKeepsBothIds) {
  board_.NightlyBegan(100);
  board_.NightlyAttempt(1);
  // The argument is the attempt's number, which replaces the one before; the line and the final
  // status both show 2.
  board_.NightlyAttempt(2);
  ServiceStatus s = board_.Snapshot();
  EXPECT_TRUE(s.nightly.in_progress);
  EXPECT_EQ(StatusLine(s), "Reiniciando o SrvApl desde 12:03:10, tentativa 2");
  board_.NightlyEnded(200);
  s = board_.Snapshot();
  EXPECT_FALSE(s.nightly.in_progress);
  EXPECT_EQ(s.nightly.attempts, 2);
  EXPECT_EQ(s.nightly.old_pid, 100u);
  EXPECT_EQ(s.nightly.new_pid, 200u);
  // Worked out from the clock's date, 17 December, so it is the midnight that starts the 18th.
  EXPECT_EQ(Text(*s.nightly.next_midnight), "2026-12-18 00:00:00.000 w5");
}

TEST_F(StatusBoardTest, TheListenerHearsOfEveryChange) {
  int heard = 0;
  // The count is read right after the calls, so the listener has to run within each change, before
  // the call returns.
  board_.SetListener([&] { ++heard; });
  board_.WatchdogStarted();
  board_.WatchdogStarted();
  EXPECT_EQ(heard, 2);
  EXPECT_EQ(board_.Snapshot().watchdog.starts, 2);
}

// The person's rendering: one item a line, the Portuguese labels.
TEST_F(StatusBoardTest, TextHasOneItemALine) {
  board_.Identify("1.0.0", "linux-x86_64", 4321, "/etc/cvbackup_upt/CvBackup_upt.conf");
  board_.ConfigurationRead("/opt/Corvane/ServidorApl/CVNCliente.ini");
  board_.ChangeSeen();
  board_.TaskWaitBegan(TaskWaiter::kFolderChange);
  board_.ProbeAnswered(true);
  ServiceStatus s = board_.Snapshot();
  // Folders and siblings are filled in on the snapshot, a copy the board does not see. The second
  // folder leaves out its watch fields and must read as not watched; a pid of 0 must read as not
  // running.
  s.folders = {{"executáveis", "/srv/repo/S36", true, 3}, {"scripts", "/srv/repo/SCRIPTS/S36"}};
  s.siblings = {{"CorvaneSistemasBackup", "CvBackup.exe", 77}, {"X", "CvClienteServidor.exe", 0}};
  const std::string text = StatusText(s);
  // Each expected piece ends with its line break, so extra text at the end of a line fails the
  // test. The order of the lines is not checked. Times that were never set read "nunca".
  for (const char* line :
       {"Versão: 1.0.0 (linux-x86_64)\n", "Processo: 4321\n",
        "Em execução desde: 2026-12-17 12:03:10\n",
        "Arquivo de configurações: /etc/cvbackup_upt/CvBackup_upt.conf\n",
        "Arquivo de configuração do cliente: /opt/Corvane/ServidorApl/CVNCliente.ini\n",
        "Pasta monitorada (executáveis): /srv/repo/S36 - monitorada, 3 watch(es)\n",
        "Pasta monitorada (scripts): /srv/repo/SCRIPTS/S36 - não monitorada\n",
        "Última mudança: 2026-12-17 12:03:10 - em tratamento\n",
        "Aguardando término de tarefa: desde 2026-12-17 12:03:10, 1 pergunta(s) ao banco do "
        "backup (mudança nas pastas)\n",
        "Última consulta ao banco do backup: 2026-12-17 12:03:10 - tarefa em andamento\n",
        "Solicitações de reinício: última nunca - ainda não verificado; atendidas desde o "
        "início: 0\n",
        "Reinício noturno do SrvApl: próximo 2026-12-18 00:00:00; último: nenhum\n",
        "Watchdog: 0 início(s) do CvBackup, último nunca\n", "Processo CvBackup.exe: pid 77\n",
        "Processo CvClienteServidor.exe: não está em execução\n",
        "Falhas relatadas ao log de eventos: 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  // The one-line form gives the time of day alone, where the full text gives the date too.
  EXPECT_EQ(StatusLine(s),
            "Aguardando término de tarefa desde 12:03:10, pergunta 1 (mudança nas pastas)");
  const std::string json = StatusJson(s);
  // Fragments are searched for, so other fields may be added around them. A time that was never
  // set is null here, not a word.
  for (
      const char* part :
      {R"("version":"1.0.0")", R"("pid":4321)", R"("started":"2026-12-17T12:03:10")",
       R"({"role":"executáveis","path":"/srv/repo/S36","watched":true,"watches":3})",
       R"("task_wait":{"waiting":true,"for":"folder_change","since":"2026-12-17T12:03:10","questions":1})",
       R"("last_tick":null)",
       R"({"service":"CorvaneSistemasBackup","image":"CvBackup.exe","pid":77})",
       R"("event_log_failures":0})"}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << "\nin:\n" << json;
  }
}

// Texts from outside (the central server's or the backup database's error
// message, a folder's name) reach the person's rendering as one line each:
// no line break that would forge the lines after it, no escape sequence or
// bell for the terminal.  The JSON keeps them whole, escaped.
TEST_F(StatusBoardTest, TextFromOutsideCannotForgeLinesOrReachTheTerminal) {
  // Holds CR LF, a lone line feed, an escape sequence, a bell and the C1 control U+009B in UTF-8.
  // The literal is split before "2J" because a hex escape takes every hex digit that follows, and
  // the 2 would become part of \x9b.
  const std::string hostile =
      "Lost connection\r\n2026-12-17 12:00:00 - forged activity line\n\x1b[31mred\x07\xc2\x9b"
      "2J";
  // The status with `outside` in every text that comes from outside.
  const auto status = [this](const std::string& outside) {
    board_.Identify("1.0.0", "linux-x86_64", 4321, "/etc/cvbackup_upt/" + outside);
    board_.ProbeFailed(outside);
    board_.PollBegan();
    board_.PollEnded(PollResult::kFailed, outside, Millis(120000));
    ServiceStatus s = board_.Snapshot();
    s.folders = {{"executáveis", "/srv/repo/" + outside, true, 3}};
    s.siblings = {{"CorvaneSistemasBackup", outside, 77}};
    return s;
  };
  // The same status with a harmless text gives the number of lines to expect. Both calls use one
  // board, the second overwriting what the first reported.
  const std::string plain = StatusText(status("x"));
  const ServiceStatus s = status(hostile);
  const std::string text = StatusText(s);
  std::size_t lines = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, the bytes of accented letters are negative and would pass for control
    // bytes below 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') ++lines;
    EXPECT_FALSE((c < 0x20 && c != '\n') || c == 0x7f) << "control byte " << int(c) << " in:\n"
                                                       << text;
    // U+0080 to U+009F are encoded as C2 followed by 80 to 9F. The pair is tested because C2 also
    // leads printable characters.
    EXPECT_FALSE(c == 0xc2 && i + 1 < text.size() &&
                 static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9f)
        << "C1 control in:\n"
        << text;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(std::count(plain.begin(), plain.end(), '\n'))) << text;
  // The forged words may stay in the text, but not at the start of a line, hence the line break in
  // the search.
  EXPECT_EQ(text.find("\n2026-12-17 12:00:00 - forged"), std::string::npos) << text;
  // CR LF and the lone line feed each become one " | ", and the escape, the bell and the two-byte
  // C1 control one "?" each. The harmless rest of the sequence, "[31m", stays.
  EXPECT_NE(text.find("Última consulta ao banco do backup: 2026-12-17 12:03:10 - falha: Lost "
                      "connection | 2026-12-17 12:00:00 - forged activity line | ?[31mred??2J\n"),
            std::string::npos)
      << text;
  const std::string json = StatusJson(s);
  // In the raw literal the backslashes are real characters: the JSON must hold the escapes
  // themselves, not the bytes they stand for.
  EXPECT_NE(
      json.find(
          R"(Lost connection\r\n2026-12-17 12:00:00 - forged activity line\n\u001b[31mred\u0007)"),
      std::string::npos)
      << json;
}

}  // namespace
}  // namespace cvb
