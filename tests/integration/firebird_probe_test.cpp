// The backup-task probe against the real Firebird server that
// scripts/firebird_server.sh starts on 127.0.0.1 (its CVB_FB_* environment).

#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// From the AddressSanitizer run time (its header does not come with GCC).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/owner_posix.h"
#include "base/system_library.h"
#include "clients/backup_task_question.h"
#include "clients/client_libraries.h"
#include "clients/fake_server_posix.h"
#include "clients/fb_connection.h"
#include "clients/fbclient_library.h"
#include "clients/probe_service.h"
#include "clients/system_clients.h"
#include "integration/firebird_test_env.h"

namespace cvb {
namespace {

using test::FbServer;
using test::Isql;

// Attachments to the test database other than isql's own and the server's.
int UserAttachments(const FbServer& server) {
  const std::string out = Isql(server,
                               "SET HEADING OFF;\n"
                               "SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$SYSTEM_FLAG = 0 "
                               "AND MON$ATTACHMENT_ID <> CURRENT_CONNECTION;");
  return std::stoi(out.substr(out.find_first_of("0123456789")));
}

int OpenFds() {
  const UniqueDir dir(opendir("/proc/self/fd"));
  int count = 0;
  while (readdir(dir.get()) != nullptr) ++count;
  return count;
}

std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// A TCP socket on 127.0.0.1 with a port of its own; listening or not.
UniqueFd LoopbackSocket(bool listening, int& port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      (listening && listen(fd.get(), 8) != 0)) {
    throw std::runtime_error("cannot make a loopback socket");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// The system client, with the connect time-out a test chooses.
class WithConnectTimeout : public FirebirdClient {
 public:
  WithConnectTimeout(FirebirdClient& inner, int seconds) : inner_(inner), seconds_(seconds) {}
  std::optional<std::string> QueryFirstValue(const FirebirdAttachment& attachment,
                                             const std::string& sql) override {
    FirebirdAttachment changed = attachment;
    changed.connect_timeout_s = seconds_;
    return inner_.QueryFirstValue(changed, sql);
  }

 private:
  FirebirdClient& inner_;
  int seconds_;
};

class FirebirdProbe : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::GetFbTestServer(server_));
    SetTable("CHAR(1)", "'N'");
  }

  // Makes CONFIGURACOES afresh with one row of `value` (an SQL literal), or
  // no row when `value` is empty.
  void SetTable(const std::string& column_type, const std::string& value) {
    std::string script =
        "RECREATE TABLE CONFIGURACOES (TAREFA_EM_ANDAMENTO " + column_type + ");\nCOMMIT;\n";
    if (!value.empty()) {
      script += "INSERT INTO CONFIGURACOES (TAREFA_EM_ANDAMENTO) VALUES (" + value + ");\n";
    }
    Isql(server_, script);
  }

  FbServer server_;
  std::unique_ptr<FirebirdClient> client_ = MakeSystemFirebirdClient();
};

struct ValueCase {
  const char* name;
  const char* column_type;
  const char* value;  // SQL literal; empty: no row
  bool in_progress;
};

class FirebirdValue : public FirebirdProbe, public testing::WithParamInterface<ValueCase> {};

TEST_P(FirebirdValue, OnlyAnExactSMeansATaskRuns) {
  SetTable(GetParam().column_type, GetParam().value);
  test::ProbeService service(client_.get(), server_.Connection(), server_.user, server_.password);
  EXPECT_EQ(service.svc().GetBKPemAndamento(), GetParam().in_progress);
  EXPECT_EQ(service.LogText(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, FirebirdValue,
    testing::Values(ValueCase{"S", "CHAR(1)", "'S'", true}, ValueCase{"N", "CHAR(1)", "'N'", false},
                    ValueCase{"Null", "CHAR(1)", "NULL", false},
                    ValueCase{"LowerCaseS", "CHAR(1)", "'s'", false},
                    ValueCase{"EmptyTable", "CHAR(1)", "", false},
                    ValueCase{"VarcharS", "VARCHAR(10)", "'S'", true},
                    ValueCase{"PaddedCharS", "CHAR(10)", "'S'", true},
                    ValueCase{"VarcharSWithBlank", "VARCHAR(10)", "'S '", false},
                    ValueCase{"SmallintIsReadAsText", "SMALLINT", "1", false}),
    [](const testing::TestParamInfo<ValueCase>& info) { return info.param.name; });

struct FailureCase {
  const char* name;
  const char* message;  // part of the logged message
};

class FirebirdFailure : public FirebirdProbe, public testing::WithParamInterface<FailureCase> {
 protected:
  // Sets the failure up; returns the connection string and the client to use.
  std::string Arrange(std::string& password, std::unique_ptr<FirebirdClient>& client) {
    const std::string name = GetParam().name;
    password = server_.password;
    if (name == "WrongPassword") {
      password = "wrongpass";
    } else if (name == "MissingTable") {
      Isql(server_, "DROP TABLE CONFIGURACOES;");
    } else if (name == "ClosedPort") {
      int port = 0;
      (void)LoopbackSocket(false, port);  // the port is free again once closed
      return server_.Connection(std::to_string(port));
    } else if (name == "SilentHost") {
      listener_ = LoopbackSocket(true, silent_port_);
      client = std::make_unique<WithConnectTimeout>(*client_, 2);
      return server_.Connection(std::to_string(silent_port_));
    } else if (name == "PortNotANumber") {
      return server_.Connection("30a0");
    }
    return server_.Connection();
  }

  UniqueFd listener_;
  int silent_port_ = 0;
};

TEST_P(FirebirdFailure, AnswersFalseWithOneLogLineAndTheNextProbeWorks) {
  std::string password;
  std::unique_ptr<FirebirdClient> client;
  const std::string connection = Arrange(password, client);
  FirebirdClient* used = client ? client.get() : client_.get();

  // What the probe finds, and what it would log.
  FbConnection params;
  SetBackupConnectionParams(params, connection, server_.user, password);
  const auto start = std::chrono::steady_clock::now();
  const BackupTaskAnswer answer = AskBackupTask(used, params, listener_ ? 2 : 60);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(answer.in_progress);
  ASSERT_TRUE(answer.error);
  EXPECT_NE(answer.error->find(GetParam().message), std::string::npos) << *answer.error;
  EXPECT_EQ(answer.error->find(server_.password), std::string::npos);
  if (listener_) {
    // Ended by the connect time-out, not by anything else.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1500));
    EXPECT_LT(elapsed, std::chrono::seconds(30));
  }

  // The service's own probe answers false too, with one log line that
  // carries the message, and the next one works.
  test::ProbeService failing(used, connection, server_.user, password);
  EXPECT_FALSE(failing.svc().GetBKPemAndamento());
  EXPECT_EQ(failing.LogLines("GetBKPemAndamento"), 1) << failing.LogText();
  EXPECT_NE(failing.LogText().find(GetParam().message), std::string::npos) << failing.LogText();
  EXPECT_EQ(failing.LogText().find(server_.password), std::string::npos);
  SetTable("CHAR(1)", "'S'");
  test::ProbeService working(client_.get(), server_.Connection(), server_.user, server_.password);
  EXPECT_TRUE(working.svc().GetBKPemAndamento());
  EXPECT_EQ(UserAttachments(server_), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FirebirdFailure,
    testing::Values(FailureCase{"WrongPassword", "user name and password are not defined"},
                    FailureCase{"MissingTable", "Table unknown"},
                    FailureCase{"ClosedPort", "Unable to complete network request"},
                    FailureCase{"SilentHost", "connection rejected by remote interface"},
                    FailureCase{"PortNotANumber", "Unable to complete network request"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// The real server behind a relay that stops passing the client's writes on
// after the first `forwarded` of them: at whatever step of the login or the
// question the server falls silent, the question ends within its time-out.
// Gives how long the question took.
std::chrono::steady_clock::duration AskThroughStallingRelay(FirebirdClient& client,
                                                            const FbServer& server, int forwarded) {
  test::FakeServer relay(
      [&](test::FakeLink& link) { link.RelayThenSilence(std::stoi(server.port), forwarded); });
  FirebirdAttachment attachment;
  attachment.address = server.Connection(std::to_string(relay.port()));
  attachment.user = server.user;
  attachment.password = server.password;
  attachment.question_timeout_s = 2;
  const auto start = std::chrono::steady_clock::now();
  try {
    (void)client.QueryFirstValue(attachment, kBackupTaskStatement);
    ADD_FAILURE() << "answered";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("did not answer within 2 s"), std::string::npos)
        << e.what();
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The relay gives up after 20 s, which must not be what ended the question.
  EXPECT_LT(elapsed, std::chrono::seconds(15));
  return elapsed;
}

class FirebirdSilentAfter : public FirebirdProbe, public testing::WithParamInterface<int> {};

TEST_P(FirebirdSilentAfter, QuestionEndsWithinItsTimeOut) {
  const auto elapsed = AskThroughStallingRelay(*client_, server_, GetParam());
  RecordProperty(
      "elapsed_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));

  // Asked directly, the server answers.
  test::ProbeService direct(client_.get(), server_.Connection(), server_.user, server_.password);
  EXPECT_FALSE(direct.svc().GetBKPemAndamento());
  EXPECT_EQ(direct.LogText(), "");
}

// The client writes seven times or more before the value arrives (the
// connect, the login and the attachment, the transaction, the statement):
// the server falls silent after each of the first six.
INSTANTIATE_TEST_SUITE_P(EachStep, FirebirdSilentAfter, testing::Range(1, 7));

// The same through the client library's own bound alone, as on Windows: once
// the attachment exists (the first four writes are the connect, the SRP
// proof, the wire-encryption key and the attach), its abort ends the
// question.  The library offers no way to end a login that stalls after its
// first exchange (its connect time-out covers only that one); on Linux the
// connection cutter does.
class FirebirdSilentAfterLibraryBound : public FirebirdSilentAfter {};

TEST_P(FirebirdSilentAfterLibraryBound, QuestionEndsWithinItsTimeOut) {
  auto client = MakeIscFirebirdClient(FirebirdClientLibraries({}), LoadSystemLibrary, {},
                                      kFirebirdLoginMethods);
  const auto elapsed = AskThroughStallingRelay(*client, server_, GetParam());
  RecordProperty(
      "elapsed_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  test::ProbeService direct(client.get(), server_.Connection(), server_.user, server_.password);
  EXPECT_FALSE(direct.svc().GetBKPemAndamento());
  EXPECT_EQ(direct.LogText(), "");
}

INSTANTIATE_TEST_SUITE_P(EachStepAfterTheLogin, FirebirdSilentAfterLibraryBound,
                         testing::Range(5, 7));

// Administrators write the connection string in more forms than
// host/port:path.  A Linux path after host: puts the first "/" inside the
// path: the server text keeps the colon and the port text is not a number,
// so the address reads host:/0:path, and the client library connects to its
// default port 3050 with the database "/0:path".  Whatever the form, the
// question ends within its bound (the cutter no longer looks for the port the
// address names); here the relay on 3050 lets the connect through and then
// falls silent.
TEST_F(FirebirdProbe, HostColonPathFormIsBoundedToo) {
  std::unique_ptr<test::FakeServer> relay;
  try {
    relay = std::make_unique<test::FakeServer>(
        [&](test::FakeLink& link) { link.RelayThenSilence(std::stoi(server_.port), 1); },
        "127.0.0.1", 3050);
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "port 3050 of 127.0.0.1 is taken (run in a network namespace of its own)";
  }
  FbConnection connection;
  SetBackupConnectionParams(connection, "127.0.0.1:" + server_.database, server_.user,
                            server_.password);
  EXPECT_EQ(connection.Param("Server").value_or(""), "127.0.0.1:");
  FirebirdAttachment attachment;
  attachment.address = FbAddress(connection);
  EXPECT_EQ(attachment.address, "127.0.0.1:/0:" + server_.database);
  attachment.user = server_.user;
  attachment.password = server_.password;
  attachment.question_timeout_s = 2;
  const auto start = std::chrono::steady_clock::now();
  try {
    (void)client_->QueryFirstValue(attachment, kBackupTaskStatement);
    ADD_FAILURE() << "answered";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("did not answer within 2 s"), std::string::npos)
        << e.what();
  }
  // The relay gives up after 20 s, which must not be what ended the question.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_F(FirebirdProbe, AThousandProbesLeaveNothingBehind) {
  SetTable("CHAR(1)", "'S'");
  FbConnection connection;
  SetBackupConnectionParams(connection, server_.Connection(), server_.user, server_.password);
  int closed_port = 0;
  (void)LoopbackSocket(false, closed_port);
  const auto attachment = [&](const std::string& address) {
    FirebirdAttachment a;
    a.address = address;
    a.user = server_.user;
    a.password = server_.password;
    return a;
  };
  const FirebirdAttachment good = attachment(server_.Connection());
  const FirebirdAttachment no_database = attachment(server_.Connection() + ".missing");
  const FirebirdAttachment no_server = attachment(server_.Connection(std::to_string(closed_port)));
  // Every way out of a query: a refused TCP connection, an attachment the
  // server refuses after the login, a statement that does not prepare after
  // the transaction and the statement handle were made.  (Wrong passwords
  // are left out: the server slows down repeated failed logins on purpose.)
  auto probe = [&](int i) {
    switch (i % 20) {
      case 0:
        EXPECT_THROW((void)client_->QueryFirstValue(no_server, kBackupTaskStatement),
                     std::runtime_error);
        break;
      case 1:
        EXPECT_THROW((void)client_->QueryFirstValue(no_database, kBackupTaskStatement),
                     std::runtime_error);
        break;
      case 2:
        EXPECT_THROW((void)client_->QueryFirstValue(good, "SELECT NOTHING FROM NOWHERE"),
                     std::runtime_error);
        break;
      default:
        EXPECT_TRUE(AskBackupTask(client_.get(), connection).in_progress);
    }
  };
  // Warm up: the library loads, and opens its message file at the first
  // failure; both stay for the life of the process.
  for (int i = 0; i < 20; ++i) probe(i);
  const int fds = OpenFds();
  const std::size_t heap = HeapInUse();
  for (int i = 0; i < 1000; ++i) probe(i);
  EXPECT_EQ(OpenFds(), fds);
  const std::size_t after = HeapInUse();
  EXPECT_LT(after > heap ? after - heap : 0, 256u * 1024u)
      << "heap grew from " << heap << " to " << after;
  EXPECT_EQ(UserAttachments(server_), 0);
}

}  // namespace
}  // namespace cvb
