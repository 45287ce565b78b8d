// The MySQL client on Windows with the real libmariadb.dll (built from
// Debian's sources by scripts/windows/libmariadb.sh and put beside the test
// program), against the MariaDB test server that the test command starts
// (CVB_MYSQL_HOST, _PORT, _USER, _PASSWORD), and against a small fake server
// on 127.0.0.1 that asks for the password in clear or answers too slowly.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/restart_requests_fixture.h"
#include "supervision/fake_mysql.h"
#include "supervision/fake_server_win.h"
#include "supervision/system_clients.h"
#include "win/win_fixture.h"

namespace cvb {
namespace {

#ifndef CVB_HAVE_LIBMARIADB
#define CVB_HAVE_LIBMARIADB 0
#endif

// Skips the test when this build has no libmariadb.dll beside it.
#define REQUIRE_LIBMARIADB()                                                             \
  if (!CVB_HAVE_LIBMARIADB) {                                                            \
    GTEST_SKIP() << "no libmariadb.dll in this build (scripts/windows/build.sh without " \
                    "CVB_WIN_NO_MARIADB=1 builds it)";                                   \
  }

// The test server's account; fails the test when the environment lacks it.
bool TestServer(MySqlParams& params) {
  const char* host = std::getenv("CVB_MYSQL_HOST");
  const char* port = std::getenv("CVB_MYSQL_PORT");
  const char* user = std::getenv("CVB_MYSQL_USER");
  const char* password = std::getenv("CVB_MYSQL_PASSWORD");
  if (host == nullptr || port == nullptr || user == nullptr || password == nullptr) {
    ADD_FAILURE() << "CVB_MYSQL_HOST, _PORT, _USER and _PASSWORD are not set: these tests need "
                     "the MariaDB test server (scripts/test.sh starts it; by hand: eval "
                     "\"$(scripts/mariadb_server.sh start)\")";
    return false;
  }
  params.host = host;
  params.port = static_cast<unsigned>(std::atoi(port));
  params.user = user;
  params.password = password;
  params.connect_timeout_s = 10;
  return true;
}

std::string TryConnect(MySqlConnection& connection, const MySqlParams& params) {
  try {
    connection.Connect(params);
    return "connected";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

struct LibraryCase {
  const char* name;
  bool full_path;  // the setting names libmariadb.dll by its full path
};

class MySqlClientWin : public ::testing::TestWithParam<LibraryCase> {};

// Found beside the program (libmysql.dll is not there, so the search goes on
// to libmariadb.dll) or named by the setting: connects, escapes with the
// connection's own function, queries and executes.
TEST_P(MySqlClientWin, ConnectsEscapesAndQueries) {
  REQUIRE_LIBMARIADB();
  MySqlParams params;
  if (!TestServer(params)) return;
  auto client = MakeSystemMySqlClient(
      GetParam().full_path ? win_test::ProgramDir() + "libmariadb.dll" : std::string());
  auto connection = client->NewConnection();
  ASSERT_EQ(TryConnect(*connection, params), "connected");
  EXPECT_TRUE(connection->Connected());
  EXPECT_EQ(connection->Escape("O'Brien\\"), "O\\'Brien\\\\");
  EXPECT_EQ(connection->QueryRowCount("SELECT 1 UNION SELECT 2 UNION SELECT 3"), 3u);
  EXPECT_NO_THROW(connection->Execute("DO 1"));
  connection->Disconnect();
  EXPECT_FALSE(connection->Connected());
}

INSTANTIATE_TEST_SUITE_P(Cases, MySqlClientWin,
                         ::testing::Values(LibraryCase{"FoundBesideTheProgram", false},
                                           LibraryCase{"NamedByItsFullPath", true}),
                         [](const ::testing::TestParamInfo<LibraryCase>& info) {
                           return info.param.name;
                         });

TEST(MySqlClientWinLogin, WrongPasswordIsAccessDenied) {
  REQUIRE_LIBMARIADB();
  MySqlParams params;
  if (!TestServer(params)) return;
  params.password += "-wrong";
  auto client = MakeSystemMySqlClient();
  auto connection = client->NewConnection();
  const std::string outcome = TryConnect(*connection, params);
  EXPECT_NE(outcome.find("Access denied for user '" + params.user + "'"), std::string::npos)
      << outcome;
  EXPECT_FALSE(connection->Connected());
}

TEST(MySqlClientWinLibrary, MissingIsAFailureNamingEachLibraryAndTriedAgain) {
  test::TempDir dir;
  const std::string dll = dir.Dir() + "libmariadb.dll";
  auto client = MakeSystemMySqlClient(dll);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto connection = client->NewConnection();
    const std::string outcome = TryConnect(*connection, MySqlParams{});
    EXPECT_EQ(outcome.rfind("The MySQL client library could not be loaded (Cannot load the MySQL "
                            "client library " +
                                dll + ": ",
                            0),
              0u)
        << outcome;
  }
}

// A server on 127.0.0.1 that greets one client, takes its login and asks it
// to switch to mysql_clear_password (which sends the password itself), then
// refuses whatever comes back.  Keeps every byte it received.
class ClearPasswordServer {
 public:
  ClearPasswordServer() {
    std::uint16_t port = 0;
    listener_ = test::ListenOnLoopback(1, port);
    port_ = port;
    thread_ = std::thread([this] { Serve(); });
  }
  ~ClearPasswordServer() {
    (void)closesocket(listener_);
    thread_.join();
    (void)WSACleanup();
  }
  ClearPasswordServer(const ClearPasswordServer&) = delete;
  ClearPasswordServer& operator=(const ClearPasswordServer&) = delete;
  unsigned port() const { return port_; }
  // What the client sent; call after the client has given up.
  std::string Received() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  bool Receive(SOCKET link, std::string& payload) {
    char header[4];
    if (!ReceiveExactly(link, header, 4)) return false;
    const std::size_t size = static_cast<unsigned char>(header[0]) |
                             static_cast<unsigned char>(header[1]) << 8 |
                             static_cast<unsigned char>(header[2]) << 16;
    payload.assign(size, '\0');
    return size == 0 || ReceiveExactly(link, payload.data(), size);
  }
  bool ReceiveExactly(SOCKET link, char* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const int n = recv(link, out + got, static_cast<int>(size - got), 0);
      if (n <= 0) return false;
      received_.append(out + got, static_cast<std::size_t>(n));
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  static void Send(SOCKET link, const std::string& bytes) {
    (void)send(link, bytes.data(), static_cast<int>(bytes.size()), 0);
  }
  void Serve() {
    SOCKET link = accept(listener_, nullptr, nullptr);
    if (link == INVALID_SOCKET) return;
    DWORD timeout_ms = 10000;
    (void)setsockopt(link, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
                     sizeof timeout_ms);
    Send(link, test::Packet(0, test::Greeting(false)));
    std::string login;
    if (Receive(link, login)) {
      Send(link,
           test::Packet(2, std::string("\xfe", 1) + "mysql_clear_password" + std::string(1, '\0')));
      std::string answer;
      if (Receive(link, answer)) {
        Send(link, test::Packet(4, test::kAccessDenied));
      }
    }
    (void)closesocket(link);
  }

  SOCKET listener_ = INVALID_SOCKET;
  unsigned port_ = 0;
  std::string received_;
  std::thread thread_;
};

// The restricted login methods hold on Windows too: the password never
// leaves the machine in clear, whatever the server asks for.
TEST(MySqlClientWinLogin, NeverSendsThePasswordToAServerThatAsksForItInClear) {
  REQUIRE_LIBMARIADB();
  const std::string password = "Segredo-Central-4711";
  ClearPasswordServer server;
  MySqlParams params;
  params.host = "127.0.0.1";
  params.port = server.port();
  params.user = "cvb_central";
  params.password = password;
  params.connect_timeout_s = 5;
  params.read_timeout_s = 5;
  params.write_timeout_s = 5;
  auto client = MakeSystemMySqlClient();
  auto connection = client->NewConnection();
  EXPECT_NE(TryConnect(*connection, params), "connected");
  EXPECT_FALSE(connection->Connected());
  connection.reset();
  const std::string received = server.Received();
  EXPECT_NE(received.find("cvb_central"), std::string::npos) << "the client never logged in";
  EXPECT_EQ(received.find(password), std::string::npos) << "the password went in clear";
}

// --- A server that answers too slowly, or not at all -------------------------
//
// The Windows build of the library blocks in its own reads, past the wait
// hook: the conversation shuts the link's socket down when its budget runs
// out or the service stops, which ends the read.

using test::FakeLink;
using test::FakeServer;
using Clock = std::chrono::steady_clock;

void TrickleTheGreeting(FakeLink& link) { test::TrickleTheGreetingTo(link); }
void TrickleTheAnswer(FakeLink& link) { test::TrickleTheAnswerTo(link); }
void StopAnsweringAfterLogin(FakeLink& link) { test::StopAnsweringAfterLoginTo(link); }

MySqlParams FakeParams(const FakeServer& server) {
  MySqlParams p;
  p.host = "127.0.0.1";
  p.port = static_cast<unsigned>(server.port());
  p.user = "cvb_central";
  p.password = "Segredo-Central-4711";
  p.connect_timeout_s = 1;
  p.read_timeout_s = 1;
  p.write_timeout_s = 1;
  return p;
}

// Connects and asks one question in a conversation of `limit`; gives the
// failure's message, or "answered".
std::string Converse(MySqlConnection& connection, const MySqlParams& params,
                     std::chrono::milliseconds limit) {
  connection.StartConversation(limit);
  try {
    connection.Connect(params);
    (void)connection.QueryRowCount("select 1");
    return "answered";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

struct TrickleCase {
  const char* name;
  FakeServer::Session session;
  friend void PrintTo(const TrickleCase& c, std::ostream* os) { *os << c.name; }
};

class MySqlClientWinTricklingServer : public ::testing::TestWithParam<TrickleCase> {};

// Each read gets a byte before its time-out of 1 s: only the conversation's
// bound of 2 s ends the wait (the fake would go on for 20 s).
TEST_P(MySqlClientWinTricklingServer, ConversationEndsWithinItsLimit) {
  REQUIRE_LIBMARIADB();
  FakeServer server(GetParam().session);
  auto connection = MakeSystemMySqlClient()->NewConnection();
  const auto start = Clock::now();
  const std::string outcome = Converse(*connection, FakeParams(server), std::chrono::seconds(2));
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(1900)) << outcome;
  EXPECT_LT(elapsed, std::chrono::seconds(12)) << outcome;
  EXPECT_EQ(outcome, "The central database did not answer within the 2 s a poll may take");
  // The budget is spent: the next call fails at once, without the server.
  const auto again = Clock::now();
  EXPECT_THROW(connection->Connect(FakeParams(server)), std::runtime_error);
  EXPECT_LT(Clock::now() - again, std::chrono::seconds(2));
}

INSTANTIATE_TEST_SUITE_P(Table, MySqlClientWinTricklingServer,
                         ::testing::Values(TrickleCase{"Greeting", TrickleTheGreeting},
                                           TrickleCase{"Answer", TrickleTheAnswer}),
                         [](const ::testing::TestParamInfo<TrickleCase>& info) {
                           return info.param.name;
                         });

// The service's stop, from another thread, ends a read that waits for a
// server which says nothing, long before the read time-out of 60 s.
TEST(MySqlClientWinStop, EndsTheWaitingCallAndEveryLaterOne) {
  REQUIRE_LIBMARIADB();
  FakeServer server(StopAnsweringAfterLogin);
  auto connection = MakeSystemMySqlClient()->NewConnection();
  MySqlParams params = FakeParams(server);
  params.read_timeout_s = 60;
  connection->StartConversation(std::chrono::seconds(60));
  connection->Connect(params);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    connection->Stop();
  });
  const auto start = Clock::now();
  std::string outcome = "answered";
  try {
    (void)connection->QueryRowCount("select 1");
  } catch (const std::runtime_error& e) {
    outcome = e.what();
  }
  stopper.join();
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250)) << outcome;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(15)) << outcome;
  EXPECT_EQ(outcome, "The conversation with the central database was ended by the service's stop");
  connection->StartConversation(std::chrono::seconds(60));  // a stop is for good
  EXPECT_THROW(connection->Connect(params), std::runtime_error);
  connection->Disconnect();
}

// The real client, sent to a fake server with time-outs of 1 s and a
// conversation of at most 3 s whatever the poll asks for.
constexpr std::chrono::milliseconds kRedirectedConversationLimit{3000};

class RedirectedConnection : public MySqlConnection {
 public:
  RedirectedConnection(std::unique_ptr<MySqlConnection> inner, int port)
      : inner_(std::move(inner)), port_(port) {}
  void StartConversation(std::chrono::milliseconds limit) override {
    inner_->StartConversation(std::min(limit, kRedirectedConversationLimit));
  }
  void Stop() override { inner_->Stop(); }
  bool Connected() override { return inner_->Connected(); }
  void Connect(const MySqlParams& params) override {
    MySqlParams p = params;
    p.host = "127.0.0.1";
    p.port = static_cast<unsigned>(port_);
    p.connect_timeout_s = p.read_timeout_s = p.write_timeout_s = 1;
    inner_->Connect(p);
  }
  void Disconnect() override { inner_->Disconnect(); }
  std::size_t QueryRowCount(const std::string& sql) override { return inner_->QueryRowCount(sql); }
  void Execute(const std::string& sql) override { inner_->Execute(sql); }
  std::string Escape(const std::string& text) override { return inner_->Escape(text); }

 private:
  std::unique_ptr<MySqlConnection> inner_;
  int port_;
};

class RedirectedClient : public MySqlClient {
 public:
  explicit RedirectedClient(int port) : port_(port) {}
  std::unique_ptr<MySqlConnection> NewConnection() override {
    return std::make_unique<RedirectedConnection>(inner_->NewConnection(), port_);
  }

 private:
  std::unique_ptr<MySqlClient> inner_ = MakeSystemMySqlClient();
  int port_;
};

class PollWinAgainstATricklingServer : public test::RestartRequestsFixture {};

// The tick ends by the conversation's bound (3 s here), with the line a
// Linux tick logs for it.
TEST_F(PollWinAgainstATricklingServer, TickEndsWithinTheConversationLimit) {
  REQUIRE_LIBMARIADB();
  FakeServer server(TrickleTheAnswer);
  RedirectedClient client(server.port());
  platform_.mysql = &client;
  MakeService();
  const auto start = Clock::now();
  Tick();
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
  EXPECT_LT(elapsed, std::chrono::seconds(15));
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Erro ao reiniciar CvBackup-", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("did not answer within the 3 s"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace cvb
