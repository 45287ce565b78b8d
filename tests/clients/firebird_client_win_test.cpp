// The Firebird client on Windows, through the stand-in fbclient.dll that the
// tests build (tests/win/fbclient_stand_in): the probe's three outcomes, a
// missing or incomplete library as a logged failure tried again at the next
// question, a server that stops answering at any step ended within the bound, and a search that
// never takes a library from the current folder or PATH.  The query itself is proven on Linux
// against the real server.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/wide_win.h"
#include "clients/backup_task_question.h"
#include "clients/fb_connection.h"
#include "clients/firebird_client.h"
#include "clients/probe_service.h"
#include "clients/system_clients.h"
#include "win/win_fixture.h"

namespace cvb {
namespace {

namespace fs = std::filesystem;

// The stand-ins as the build leaves them.
fs::path StandIn() { return fs::path(test::ProgramDir()) / "fbclient-stand-in" / "fbclient.dll"; }
fs::path IncompleteStandIn() {
  return fs::path(test::ProgramDir()) / "fbclient-stand-in" / "incomplete" / "fbclient.dll";
}

// A folder of its own for a copy of a stand-in and its answer file.
class StandInFolder {
 public:
  std::string Dll() const { return dir_.Dir() + "fbclient.dll"; }
  void Install(const fs::path& from = StandIn()) {
    fs::copy_file(from, dir_.path() / "fbclient.dll");
  }
  void Answer(const std::string& text) {
    test::WriteAll(dir_.path() / "fbclient-stand-in.txt", text);
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  test::TempDir dir_;
};

BackupTaskAnswer Probe(FirebirdClient& client) {
  FbConnection connection;
  SetBackupConnectionParams(connection, "127.0.0.1/3050:C:\\Dados\\BACKUP.FDB", "SYSDBA", "x");
  return AskBackupTask(&client, connection);
}

struct AnswerCase {
  const char* name;
  const char* file;  // the answer file's text; null: no file
  bool in_progress;
  const char* error;  // the failure's message contains this; null: no failure
};

class StandInAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(StandInAnswer, GivesTheProbesOutcome) {
  const AnswerCase& c = GetParam();
  StandInFolder folder;
  folder.Install();
  if (c.file != nullptr) folder.Answer(c.file);
  auto client = MakeSystemFirebirdClient(folder.Dll());
  const BackupTaskAnswer answer = Probe(*client);
  EXPECT_EQ(answer.in_progress, c.in_progress);
  if (c.error == nullptr) {
    EXPECT_FALSE(answer.error) << *answer.error;
  } else {
    ASSERT_TRUE(answer.error);
    EXPECT_NE(answer.error->find(c.error), std::string::npos) << *answer.error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StandInAnswer,
    ::testing::Values(AnswerCase{"Idle", "idle\n", false, nullptr},
                      AnswerCase{"NoAnswerFileIsIdle", nullptr, false, nullptr},
                      AnswerCase{"TaskRuns", "task", true, nullptr},
                      AnswerCase{"ServerGone", "down\r\n", false,
                                 "Unable to complete network request to host"}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

// The answer file is read at every question: one loaded library follows it.
TEST(StandInAnswer, FollowsTheFileFromOneQuestionToTheNext) {
  StandInFolder folder;
  folder.Install();
  auto client = MakeSystemFirebirdClient(folder.Dll());
  folder.Answer("task");
  EXPECT_TRUE(Probe(*client).in_progress);
  folder.Answer("down");
  EXPECT_TRUE(Probe(*client).error);
  folder.Answer("idle");
  const BackupTaskAnswer answer = Probe(*client);
  EXPECT_FALSE(answer.in_progress);
  EXPECT_FALSE(answer.error);
}

// A server that stops answering at any step of the question: the question
// ends within its bound, through the library's abort of the attachment (or,
// before there is one, the connect time-out the bound caps), with the line
// the probe logs for it.  Stalled after the answer was read (the detach),
// the question keeps its answer.
struct StallCase {
  const char* call;
  bool answered;
};

class StandInStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(StandInStall, QuestionEndsWithinItsBound) {
  const StallCase& c = GetParam();
  StandInFolder folder;
  folder.Install();
  folder.Answer(std::string("stall-") + c.call);
  auto client = MakeSystemFirebirdClient(folder.Dll());
  FirebirdAttachment attachment;
  attachment.address = "127.0.0.1/3050:C:\\Dados\\BACKUP.FDB";
  attachment.user = "SYSDBA";
  attachment.password = "x";
  attachment.question_timeout_s = 1;
  const auto start = std::chrono::steady_clock::now();
  std::string outcome;
  try {
    outcome = "answered " + client->QueryFirstValue(attachment, kBackupTaskStatement).value_or("");
  } catch (const std::runtime_error& e) {
    outcome = e.what();
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (c.answered) {
    EXPECT_EQ(outcome, "answered N");
  } else {
    EXPECT_EQ(outcome.rfind("The backup database did not answer within 1 s (", 0), 0u) << outcome;
  }
  // The stand-in gives up after 20 s, which must not be what ended it.
  EXPECT_LT(elapsed, std::chrono::seconds(10)) << outcome;
  EXPECT_GE(elapsed, std::chrono::milliseconds(900)) << outcome;

  // The next question, to a server that answers, is not disturbed.
  folder.Answer("task");
  EXPECT_TRUE(Probe(*client).in_progress);
}

INSTANTIATE_TEST_SUITE_P(EachCall, StandInStall,
                         ::testing::Values(StallCase{"attach", false},
                                           StallCase{"transaction", false},
                                           StallCase{"prepare", false}, StallCase{"execute", false},
                                           StallCase{"fetch", false}, StallCase{"commit", false},
                                           StallCase{"detach", true}),
                         [](const ::testing::TestParamInfo<StallCase>& info) {
                           return info.param.call;
                         });

// A server that stops answering in the login, after the connection's first
// exchange: no time-out of the library applies and there is no attachment
// to abort yet.  The question is given up at its bound with the line the
// probe logs for it; while that login still waits in the library the next
// question fails at once instead of hanging another thread; once the
// library returns, the late attachment is detached and questions go on.
TEST(StandInLoginStall, QuestionIsGivenUpAtItsBoundAndTheLateLoginCleansUp) {
  StandInFolder folder;
  folder.Install();
  folder.Answer("stall-login-9000");
  auto client = MakeSystemFirebirdClient(folder.Dll());
  FirebirdAttachment attachment;
  attachment.address = "127.0.0.1/3050:C:\\Dados\\BACKUP.FDB";
  attachment.user = "SYSDBA";
  attachment.password = "x";
  attachment.question_timeout_s = 1;
  auto ask = [&] {
    try {
      return "answered " + client->QueryFirstValue(attachment, kBackupTaskStatement).value_or("");
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
  };
  const auto start = std::chrono::steady_clock::now();
  const std::string outcome = ask();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(outcome,
            "The backup database did not answer within 1 s (The server did not finish the login)");
  EXPECT_GE(elapsed, std::chrono::milliseconds(900)) << outcome;
  // Given up a second after the library's own connect time-out (2 s here),
  // long before the login's 9 s.
  EXPECT_LT(elapsed, std::chrono::seconds(8)) << outcome;

  folder.Answer("task");
  const std::string next = ask();
  EXPECT_EQ(next.rfind("The backup database's previous login, given up at the question's bound, "
                       "is still waiting for the server",
                       0),
            0u)
      << next;

  // The late login ends after 9 s: the questions go on.
  std::string later;
  for (int i = 0; i < 150; ++i) {
    later = ask();
    if (later == "answered S") break;
    Sleep(200);
  }
  EXPECT_EQ(later, "answered S");
  using Count = long (*)();
  const HMODULE stand_in = GetModuleHandleW(Widen(folder.Dll()).c_str());
  ASSERT_NE(stand_in, nullptr);
  const auto open_attachments = reinterpret_cast<Count>(
      reinterpret_cast<void (*)()>(GetProcAddress(stand_in, "stand_in_open_attachments")));
  ASSERT_NE(open_attachments, nullptr);
  EXPECT_EQ(open_attachments(), 0);  // the given-up login's attachment was detached
}

// The real client with the question's bound shortened to 1 s (the probe
// asks for 60 s).
class ShortBoundClient : public FirebirdClient {
 public:
  explicit ShortBoundClient(const std::string& dll) : inner_(MakeSystemFirebirdClient(dll)) {}
  std::optional<std::string> QueryFirstValue(const FirebirdAttachment& attachment,
                                             const std::string& sql) override {
    FirebirdAttachment shorter = attachment;
    shorter.question_timeout_s = 1;
    shorter.connect_timeout_s = 1;
    return inner_->QueryFirstValue(shorter, sql);
  }

 private:
  std::unique_ptr<FirebirdClient> inner_;
};

// The service's probe, whose handler runs on the main thread: a login that
// stalls gives the handler back by the bound, with one logged failure, and
// the probes after it go on (at once, while the late login waits; answered,
// once it ended).
TEST(StandInLoginStall, ServiceProbeReturnsAndTheServiceGoesOn) {
  StandInFolder folder;
  folder.Install();
  folder.Answer("stall-login-6000");
  ShortBoundClient client(folder.Dll());
  test::ProbeService service(&client, "127.0.0.1/3050:C:\\Dados\\BACKUP.FDB", "SYSDBA", "x");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(service.svc().GetBKPemAndamento());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(service.LogLines("GetBKPemAndamento"), 1) << service.LogText();
  EXPECT_NE(service.LogText().find("The backup database did not answer within 1 s"),
            std::string::npos)
      << service.LogText();

  folder.Answer("task");
  const auto again = std::chrono::steady_clock::now();
  EXPECT_FALSE(service.svc().GetBKPemAndamento());
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(1));
  EXPECT_NE(service.LogText().find("is still waiting for the server"), std::string::npos)
      << service.LogText();

  bool answered = false;
  for (int i = 0; i < 150 && !answered; ++i) {
    answered = service.svc().GetBKPemAndamento();
    if (!answered) Sleep(200);
  }
  EXPECT_TRUE(answered) << service.LogText();
}

// A library that is not there yet fails the question with its name; once it
// is installed, the next question loads it, without a restart.
TEST(FirebirdClientLibrary, MissingIsALoggedFailureAndTheNextQuestionTriesAgain) {
  StandInFolder folder;
  auto client = MakeSystemFirebirdClient(folder.Dll());
  for (int attempt = 0; attempt < 2; ++attempt) {
    const BackupTaskAnswer answer = Probe(*client);
    EXPECT_FALSE(answer.in_progress);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(
        answer.error->rfind("Cannot load the Firebird client library " + folder.Dll() + ": ", 0),
        0u)
        << *answer.error;
  }
  folder.Install();
  folder.Answer("task");
  const BackupTaskAnswer answer = Probe(*client);
  EXPECT_TRUE(answer.in_progress);
  EXPECT_FALSE(answer.error) << *answer.error;
}

TEST(FirebirdClientLibrary, IncompleteIsALoggedFailureNamingTheMissingFunction) {
  StandInFolder folder;
  folder.Install(IncompleteStandIn());
  folder.Answer("task");
  auto client = MakeSystemFirebirdClient(folder.Dll());
  for (int attempt = 0; attempt < 2; ++attempt) {
    const BackupTaskAnswer answer = Probe(*client);
    EXPECT_FALSE(answer.in_progress);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(*answer.error,
              "The Firebird client library " + folder.Dll() + " lacks the function fb_interpret");
  }
}

// Restores the current folder and PATH of the process.
class CurrentFolderAndPath {
 public:
  CurrentFolderAndPath() : folder_(fs::current_path()) {
    wchar_t path[32767];
    const DWORD n = GetEnvironmentVariableW(L"PATH", path, 32767);
    path_.assign(path, n < 32767 ? n : 0);
  }
  ~CurrentFolderAndPath() {
    std::error_code ignored;
    fs::current_path(folder_, ignored);
    (void)SetEnvironmentVariableW(L"PATH", path_.c_str());
  }
  CurrentFolderAndPath(const CurrentFolderAndPath&) = delete;
  CurrentFolderAndPath& operator=(const CurrentFolderAndPath&) = delete;
  const std::wstring& path() const { return path_; }

 private:
  fs::path folder_;
  std::wstring path_;
};

// The service runs as LocalSystem, often with the current folder somewhere
// an ordinary user can write: the default search looks in the program's own
// folder and the system folder only.  A loadable stand-in under both names
// in the current folder and on PATH is never taken.
TEST(FirebirdClientSearch, NeverTakesALibraryFromTheCurrentFolderOrPath) {
  ASSERT_EQ(GetModuleHandleW(L"fbclient.dll"), nullptr)
      << "an fbclient.dll is already loaded: run this test in a process of its own";
  ASSERT_FALSE(fs::exists(fs::path(test::ProgramDir()) / "fbclient.dll"));
  StandInFolder folder;
  folder.Install();
  fs::copy_file(StandIn(), folder.path() / "gds32.dll");
  folder.Answer("task");
  CurrentFolderAndPath restore;
  fs::current_path(folder.path());
  const std::wstring path = Widen(folder.path().string()) + L";" + restore.path();
  ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", path.c_str()));

  auto client = MakeSystemFirebirdClient();
  const BackupTaskAnswer answer = Probe(*client);
  EXPECT_FALSE(answer.in_progress);
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->rfind("Cannot load the Firebird client library fbclient.dll: ", 0), 0u)
      << *answer.error;
  EXPECT_NE(answer.error->find("; Cannot load the Firebird client library gds32.dll: "),
            std::string::npos)
      << *answer.error;
  EXPECT_EQ(GetModuleHandleW(L"fbclient.dll"), nullptr);
  EXPECT_EQ(GetModuleHandleW(L"gds32.dll"), nullptr);
}

}  // namespace
}  // namespace cvb
