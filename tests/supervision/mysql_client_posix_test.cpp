// The MySQL client against fake central servers on 127.0.0.1: what it sends
// to a server that asks for the password in clear or offers no TLS, and how
// it ends when the server stops answering.

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <stdexcept>
#include <string>

#include "supervision/fake_server_posix.h"
#include "supervision/mysql_client.h"
#include "supervision/restart_requests_fixture.h"
#include "supervision/system_clients.h"

namespace cvb {
namespace {

using test::FakeLink;
using test::FakeServer;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "cvb_central";
constexpr const char* kPassword = "Segredo-Central-4711";

// One packet of the MySQL protocol: 3 bytes of length, a sequence number.
std::string Packet(unsigned char sequence, const std::string& payload) {
  std::string p;
  p += static_cast<char>(payload.size() & 0xff);
  p += static_cast<char>((payload.size() >> 8) & 0xff);
  p += static_cast<char>((payload.size() >> 16) & 0xff);
  p += static_cast<char>(sequence);
  return p + payload;
}

bool ReadPacket(FakeLink& link, std::string& payload) {
  std::string header;
  if (!link.Receive(4, header)) return false;
  const std::size_t size = static_cast<unsigned char>(header[0]) |
                           static_cast<unsigned char>(header[1]) << 8 |
                           static_cast<unsigned char>(header[2]) << 16;
  return link.Receive(size, payload);
}

// The server's greeting: protocol 10, asking for mysql_native_password, with
// or without TLS among its capabilities.
std::string Greeting(bool offers_tls) {
  std::string g =
      "\x0a"
      "5.5.5-10.11.0-MariaDB-fake";
  g += '\0';
  g += std::string("\x01\x00\x00\x00", 4);  // connection id
  g += "abcdefgh";                          // first part of the scramble
  g += '\0';
  // LONG_PASSWORD, FOUND_ROWS, LONG_FLAG, CONNECT_WITH_DB, PROTOCOL_41,
  // TRANSACTIONS, SECURE_CONNECTION (+ SSL); then MULTI_RESULTS, PLUGIN_AUTH.
  const unsigned low = 0xA20F | (offers_tls ? 0x0800 : 0);
  g += static_cast<char>(low & 0xff);
  g += static_cast<char>(low >> 8);
  g += '\x2d';                      // utf8mb4_general_ci
  g += std::string("\x02\x00", 2);  // status: autocommit
  g += std::string("\x0a\x00", 2);
  g += '\x15';  // scramble length 21
  g += std::string(10, '\0');
  g += "ijklmnopqrst";  // second part of the scramble
  g += '\0';
  g += "mysql_native_password";
  g += '\0';
  return g;
}

const std::string kOk("\x00\x00\x00\x02\x00\x00\x00", 7);
const std::string kAccessDenied = std::string("\xff\x15\x04#28000", 8) + "Access denied";

// Greets, takes the login and asks the client to switch to the method that
// sends the password in clear; refuses whatever comes back.
void AskForClearPassword(FakeLink& link) {
  link.Send(Packet(0, Greeting(false)));
  std::string login;
  if (!ReadPacket(link, login)) return;
  link.Send(Packet(2, std::string("\xfe", 1) + "mysql_clear_password" + std::string(1, '\0')));
  std::string answer;
  if (ReadPacket(link, answer)) link.Send(Packet(4, kAccessDenied));
  link.Silence();
}

// Accepts any login, then never answers again.
void StopAnsweringAfterLogin(FakeLink& link) {
  link.Send(Packet(0, Greeting(false)));
  std::string login;
  if (ReadPacket(link, login)) link.Send(Packet(2, kOk));
  link.Silence();
}

// Greets without offering TLS and accepts any login.
void GreetWithoutTls(FakeLink& link) { StopAnsweringAfterLogin(link); }

MySqlParams FakeParams(const FakeServer& server) {
  MySqlParams p;
  p.host = "127.0.0.1";
  p.port = static_cast<unsigned>(server.port());
  p.user = kUser;
  p.password = kPassword;
  p.connect_timeout_s = 1;
  p.read_timeout_s = 1;
  p.write_timeout_s = 1;
  return p;
}

// Connects; gives the failure's message, or "connected".
std::string TryConnect(MySqlConnection& connection, const MySqlParams& params) {
  try {
    connection.Connect(params);
    return "connected";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

TEST(MySqlClientLogin, NeverSendsThePasswordToAServerThatAsksForItInClear) {
  FakeServer server(AskForClearPassword);
  auto client = MakeSystemMySqlClient();
  auto connection = client->NewConnection();
  const std::string outcome = TryConnect(*connection, FakeParams(server));
  EXPECT_NE(outcome, "connected");
  EXPECT_FALSE(connection->Connected());
  const std::string received = server.Received();
  EXPECT_NE(received.find(kUser), std::string::npos) << "the client never logged in";
  EXPECT_EQ(received.find(kPassword), std::string::npos) << "the password went in clear";
}

TEST(MySqlClientLogin, WithTlsOnRefusesAServerWithoutTlsBeforeLoggingIn) {
  FakeServer server(GreetWithoutTls);
  auto client = MakeSystemMySqlClient();
  auto connection = client->NewConnection();
  MySqlParams params = FakeParams(server);
  params.tls = true;
  const std::string outcome = TryConnect(*connection, params);
  EXPECT_NE(outcome, "connected");
  EXPECT_FALSE(connection->Connected());
  // Not even the user name, let alone a proof of the password.
  EXPECT_EQ(server.Received(), "");

  params.tls = false;  // the same server with TLS off: connected
  EXPECT_EQ(TryConnect(*connection, params), "connected");
}

// Each call that waits for the server, and how it is made to wait.
struct SilentCase {
  const char* name;
  FakeServer::Session session;
  bool login_succeeds;
  friend void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }
};

class MySqlClientSilentServer : public testing::TestWithParam<SilentCase> {};

TEST_P(MySqlClientSilentServer, CallEndsWithAFailureWithinItsTimeOut) {
  FakeServer server(GetParam().session);
  auto client = MakeSystemMySqlClient();
  auto connection = client->NewConnection();
  const auto start = Clock::now();
  std::string outcome = TryConnect(*connection, FakeParams(server));
  if (GetParam().login_succeeds) {
    ASSERT_EQ(outcome, "connected");
    try {
      (void)connection->QueryRowCount("select 1");
      outcome = "answered";
    } catch (const std::runtime_error& e) {
      outcome = e.what();
    }
  }
  const auto elapsed = Clock::now() - start;
  EXPECT_NE(outcome, "connected");
  EXPECT_NE(outcome, "answered");
  // Time-outs of 1 s; the fake gives up after 20 s, which must not be what
  // ended the call.
  EXPECT_LT(elapsed, std::chrono::seconds(15)) << outcome;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MySqlClientSilentServer,
    testing::Values(SilentCase{"NoGreeting", [](FakeLink& link) { link.Silence(); }, false},
                    SilentCase{"AfterLogin", StopAnsweringAfterLogin, true}),
    [](const testing::TestParamInfo<SilentCase>& info) { return info.param.name; });

// The real client, sent to a fake server with time-outs of 1 s whatever the
// poll asks for (the poll's own parameters are checked by the tests of
// CentralDatabaseParams).
class RedirectedConnection : public MySqlConnection {
 public:
  RedirectedConnection(std::unique_ptr<MySqlConnection> inner, int port)
      : inner_(std::move(inner)), port_(port) {}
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

class PollAgainstASilentServer : public test::RestartRequestsFixture {};

// A central server that stops answering after the login: the poll's select
// fails by the read time-out and the tick ends with its ordinary log line.
TEST_F(PollAgainstASilentServer, TickEndsWithALoggedFailure) {
  FakeServer server(StopAnsweringAfterLogin);
  RedirectedClient client(server.port());
  platform_.mysql = &client;
  MakeService();
  const auto start = Clock::now();
  Tick();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Erro ao reiniciar CvBackup-", 0), 0u) << lines[0];
  EXPECT_TRUE(system_.Commands().empty());
}

}  // namespace
}  // namespace cvb
