/*
 * Drives the activity log against real files in a temporary folder and compares the resulting
 * bytes, line ends included. The shared fixture supplies a still clock and fake text services, so
 * the expected lines can be written out as constants, while the file access itself is the
 * system's. Two value tables run through parameterized tests: one for the layout of a line, one
 * for failures the operating system reports. The remaining tests cover what depends on order or on
 * the file's state: the clock reads, a file that vanishes or is a link, recovery after an error,
 * and writers on several threads.
 */
#include "log/activity_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/fakes.h"
#include "harness/still_clock.h"
#include "harness/temp_dir.h"
#include "log/system_text.h"

namespace cvb {
namespace {

using test::ReadAll;
using test::StillClock;
using test::TempDir;

class ActivityLogTest : public testing::Test {
 protected:
  // Calling this twice in one test gives two separate log objects on the same file. `central` is
  // the host text to be masked in messages.
  ActivityLog MakeLog(const std::string& central = "") {
    return ActivityLog(dir_.Dir(), clock_, codec_, regional_, central, SystemFiles());
  }
  // Returns the whole file, so a comparison with it also fails on a surplus line or a wrong line
  // end.
  std::string Contents() { return ReadAll(dir_.Path("LOG_CvBackup_upt.txt")); }

  TempDir dir_;
  StillClock clock_;
  test::FakeCodec codec_;
  test::FakeRegional regional_;
};

TEST_F(ActivityLogTest, WritesOperationDateTimeAndMessageBesideTheExecutable) {
  ActivityLog log = MakeLog();
  EXPECT_EQ(log.Path(), dir_.Path("LOG_CvBackup_upt.txt"));
  log.Write("Exemplo", "Mensagem de teste");
  EXPECT_EQ(Contents(), "Exemplo-05/03/2024 - 14:07:09 <<Mensagem de teste>>\r\n");
}

struct LayoutCase {
  // Becomes part of the test's name through the generator at the end of the table, so it must be
  // unique there and hold only letters, digits and underscores.
  const char* name;
  const char* operation;
  const char* message;
  const char* central;
  // The complete expected file, not just a fragment: the test writes once into a fresh folder.
  const char* line;
};

class ActivityLogLayout : public ActivityLogTest, public testing::WithParamInterface<LayoutCase> {};

TEST_P(ActivityLogLayout, WritesTheLine) {
  const LayoutCase& c = GetParam();
  MakeLog(c.central).Write(c.operation, c.message);
  EXPECT_EQ(Contents(), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ActivityLogLayout,
    testing::Values(
        LayoutCase{"EmptyMessage", "SetPathFolder", "", "",
                   "SetPathFolder-05/03/2024 - 14:07:09 <<>>\r\n"},
        LayoutCase{"LineBreaksKeepTheEntryOnOneLine", "Op", "a\r\nb\nc", "",
                   "Op-05/03/2024 - 14:07:09 <<a | b | c>>\r\n"},
        // A server's error text that tries to add a line of its own.
        LayoutCase{"ForgedLineStaysInsideTheEntry", "Erro ao reiniciar CvBackup",
                   "Falha\r\nReiniciando CvBackup-05/03/2024 - 14:07:10 <<Loop de Tentaiva de "
                   "reinicialização do CvBackup.>>",
                   "",
                   "Erro ao reiniciar CvBackup-05/03/2024 - 14:07:09 <<Falha | Reiniciando "
                   "CvBackup-05/03/2024 - 14:07:10 <<Loop de Tentaiva de reinicialização do "
                   "CvBackup.>>>>\r\n"},
        LayoutCase{"ControlsInTheOperation", "Op\r\nX\x1b[2J", "m", "",
                   "Op | X?[2J-05/03/2024 - 14:07:09 <<m>>\r\n"},
        LayoutCase{"MessageMaskedEverywhere", "Timer_Verifica_Sol_Reinicar_BKPTimer",
                   "Can't connect to MySQL server on '189.45.12.7' (189.45.12.7)", "189.45.12.7",
                   "Timer_Verifica_Sol_Reinicar_BKPTimer-05/03/2024 - 14:07:09 <<Can't connect to "
                   "MySQL server on '189.45...' (189.45...)>>\r\n"},
        LayoutCase{"OperationNeverMasked", "10.0.0.5", "10.0.0.5", "10.0.0.5",
                   "10.0.0.5-05/03/2024 - 14:07:09 <<10.0...>>\r\n"},
        LayoutCase{"NonAscii", "SetPathFolder", "Coletando informações do CVNCliente.ini", "",
                   "SetPathFolder-05/03/2024 - 14:07:09 <<Coletando informações do "
                   "CVNCliente.ini>>\r\n"}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

TEST_F(ActivityLogTest, DateIsReadBeforeTime) {
  // The day turns between the two reads: the old date with the new time.
  clock_.QueueLocal(
      {test::MakeLocalTime(2024, 3, 5, 23, 59, 59), test::MakeLocalTime(2024, 3, 6, 0, 0, 0)});
  // The first queued time supplies 05/03/2024 and the second 00:00:00. Reading in the opposite
  // order would give 06/03/2024 with 23:59:59, and a single read would give 23:59:59 with the old
  // date.
  MakeLog().Write("Noite", "virada");
  EXPECT_EQ(Contents(), "Noite-05/03/2024 - 00:00:00 <<virada>>\r\n");
}

TEST_F(ActivityLogTest, CreatesAppendsAndRecreates) {
  ActivityLog log = MakeLog();
  log.Write("A", "1");
  log.Write("B", "2");
  EXPECT_EQ(Contents(), "A-05/03/2024 - 14:07:09 <<1>>\r\nB-05/03/2024 - 14:07:09 <<2>>\r\n");
  // Another writer's bytes stay: the file is appended to, never truncated.
  { std::ofstream(dir_.Path("LOG_CvBackup_upt.txt"), std::ios::app) << "outro\r\n"; }
  log.Write("C", "3");
  EXPECT_EQ(Contents(),
            "A-05/03/2024 - 14:07:09 <<1>>\r\nB-05/03/2024 - 14:07:09 <<2>>\r\noutro\r\n"
            "C-05/03/2024 - 14:07:09 <<3>>\r\n");
  // The same log object must create the file again. Had it kept the file open since the last line,
  // the write would go to the removed file and nothing would appear under this name.
  std::filesystem::remove(dir_.Path("LOG_CvBackup_upt.txt"));
  log.Write("D", "4");
  EXPECT_EQ(Contents(), "D-05/03/2024 - 14:07:09 <<4>>\r\n");
}

TEST_F(ActivityLogTest, FollowsALinkToItsTarget) {
  // The target does not exist yet, so the write has to create it through the link.
  std::filesystem::create_symlink(dir_.Path("target.txt"), dir_.Path("LOG_CvBackup_upt.txt"));
  MakeLog().Write("A", "1");
  EXPECT_EQ(ReadAll(dir_.Path("target.txt")), "A-05/03/2024 - 14:07:09 <<1>>\r\n");
}

TEST_F(ActivityLogTest, LineIsInTheCodePage) {
  // Declared ahead of the log that uses it, and therefore destroyed after it.
  std::unique_ptr<TextCodec> latin1 = MakeSystemCodec("ISO-8859-1");
  ActivityLog log(dir_.Dir(), clock_, *latin1, regional_, "", SystemFiles());
  log.Write("Ação", "Coletando informações, 5 €");
  // The euro sign has no place in ISO-8859-1 and comes out as "?". The literal is split after \xF5
  // because the following "e" would otherwise be read as another hexadecimal digit.
  EXPECT_EQ(Contents(),
            "A\xE7\xE3o-05/03/2024 - 14:07:09 <<Coletando informa\xE7\xF5"
            "es, 5 ?>>\r\n");
}

// The count includes the descriptor that the directory listing itself holds open. That adds the
// same amount to each call, so only differences between two counts mean anything.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// `prepare` is a plain function pointer, so the lambdas in the table can't capture anything and
// get the folder as their argument.
struct FailureCase {
  const char* name;
  // The errno value, expected both as the error's code and, through strerror, as the end of its
  // message.
  int code;
  const char* what;  // start of the message
  // Prepares the folder; returns the exe folder to log into.
  std::string (*prepare)(const TempDir& dir);
};

class ActivityLogFailure : public ActivityLogTest,
                           public testing::WithParamInterface<FailureCase> {};

TEST_P(ActivityLogFailure, RaisesWithTheSystemCodeAndClosesTheFile) {
  const FailureCase& c = GetParam();
  // Must end with a slash, because the file name is joined to it directly in the expected message.
  const std::string exe_dir = c.prepare(dir_);
  ActivityLog log(exe_dir, clock_, codec_, regional_, "", SystemFiles());
  // Taken once the log object exists, so a difference afterwards comes from the failed write
  // alone.
  const std::size_t fds = OpenDescriptors();
  try {
    log.Write("Op", "mensagem");
    // Reached only when Write returns normally; an exception of another type passes the handler
    // and fails the test through the framework.
    ADD_FAILURE() << "no failure";
  } catch (const LogError& e) {
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(std::string(e.what()), std::string(c.what) + " \"" + exe_dir +
                                         "LOG_CvBackup_upt.txt\". " + std::strerror(c.code));
  }
  EXPECT_EQ(OpenDescriptors(), fds);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ActivityLogFailure,
    testing::Values(FailureCase{"FolderMissing", ENOENT, "Cannot open file",
                                [](const TempDir& d) { return d.Path("missing/"); }},
                    FailureCase{"FolderWhereTheFileShouldBe", EISDIR, "Cannot open file",
                                [](const TempDir& d) {
                                  std::filesystem::create_directory(d.Path("LOG_CvBackup_upt.txt"));
                                  return d.Dir();
                                }},
                    FailureCase{"FolderIsAFile", ENOTDIR, "Cannot open file",
                                [](const TempDir& d) {
                                  // A regular file used as a folder in the path makes the open
                                  // fail with ENOTDIR rather than ENOENT.
                                  test::WriteAll(d.Path("plain"), "x");
                                  return d.Path("plain/");
                                }},
                    FailureCase{"DiskFull", ENOSPC, "Cannot close file",
                                [](const TempDir& d) {
                                  // /dev/full can be opened but refuses data with ENOSPC. The
                                  // failure is therefore expected from the close, not from the
                                  // open as in the other cases.
                                  std::filesystem::create_symlink("/dev/full",
                                                                  d.Path("LOG_CvBackup_upt.txt"));
                                  return d.Dir();
                                }}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(ActivityLogTest, NextLineAfterAFailureOpensAfresh) {
  std::filesystem::create_directory(dir_.Path("LOG_CvBackup_upt.txt"));
  ActivityLog log = MakeLog();
  EXPECT_THROW(log.Write("A", "1"), LogError);
  // Works on the directory because it is empty. With the name free again, the same log object must
  // succeed, and the failed line "A" must not turn up later.
  std::filesystem::remove(dir_.Path("LOG_CvBackup_upt.txt"));
  log.Write("B", "2");
  EXPECT_EQ(Contents(), "B-05/03/2024 - 14:07:09 <<2>>\r\n");
}

// Three threads, two through the same log object as the service's threads do,
// one through a log object of its own: every line comes out whole.
TEST_F(ActivityLogTest, LinesOfThreeThreadsNeverInterleave) {
  constexpr int kLines = 400;
  const std::string long_message(300, 'x');
  ActivityLog shared = MakeLog();
  ActivityLog own = MakeLog();
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      // Threads 0 and 1 share one object and thread 2 has its own on the same file, so a lock held
      // inside a single object would not be enough to keep lines whole.
      ActivityLog& log = t < 2 ? shared : own;
      for (int i = 0; i < kLines; ++i) {
        log.Write("T" + std::to_string(t), std::to_string(i) + long_message);
      }
    });
  }
  for (std::thread& th : threads) th.join();

  // Each line must be exactly T<thread>-05/03/2024 - 14:07:09 <<<i>x...x>>.
  const std::string text = Contents();
  const std::string middle = "-05/03/2024 - 14:07:09 <<";
  // The next line number expected from each thread. Threads may alternate freely, but each one's
  // numbers must rise from 0 without a gap.
  int next[3] = {0, 0, 0};
  std::size_t pos = 0, count = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(pos, end - pos);
    pos = end + 2;
    ++count;
    // Guards the indexing and substr calls below, which need the thread mark and the fixed middle
    // part to be there.
    ASSERT_GE(line.size(), 2 + middle.size()) << line;
    ASSERT_EQ(line[0], 'T') << line;
    const int t = line[1] - '0';
    ASSERT_TRUE(t >= 0 && t <= 2) << line;
    ASSERT_EQ(line.substr(2, middle.size()), middle) << line;
    const std::string rest = line.substr(2 + middle.size());
    // For example, the third line found from thread 1 must go on with "2", then 300 times "x",
    // then ">>".
    const std::string expected = std::to_string(next[t]++) + long_message + ">>";
    ASSERT_EQ(rest, expected);  // whole, and each thread's lines in its own order
  }
  // Catches lines missing at a thread's end, which the running numbers can't reveal: 3 threads of
  // 400 lines make 1200.
  EXPECT_EQ(count, 3u * kLines);
}

}  // namespace
}  // namespace cvb
