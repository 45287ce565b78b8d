// The contract of mysql_client_contract.h: the real MySQL client of the
// platform against fake central servers on 127.0.0.1.

#include "clients/mysql_client_contract.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clients/fake_mysql.h"
#include "clients/system_clients.h"

namespace cvb::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "cvb_central";
constexpr const char* kPassword = "Segredo-Central-4711";

// Greets, takes the login and asks the client to switch to the method that
// sends the password in clear; refuses whatever comes back.
void AskForClearPassword(SessionLink& link) {
  link.Send(Packet(0, Greeting(false)));
  std::string login;
  if (!ReadPacket(link, login)) return;
  link.Send(Packet(2, std::string("\xfe", 1) + "mysql_clear_password" + std::string(1, '\0')));
  std::string answer;
  if (ReadPacket(link, answer)) link.Send(Packet(4, kAccessDenied));
  link.Silence();
}

// Greets without offering TLS and accepts any login.
void GreetWithoutTls(SessionLink& link) { StopAnsweringAfterLogin(link); }

// A length-encoded string of the protocol.
std::string LengthEncoded(const std::string& text) {
  std::string out;
  if (text.size() < 251) {
    out += static_cast<char>(text.size());
  } else if (text.size() < 65536) {
    out += '\xfc';
    out += static_cast<char>(text.size() & 0xff);
    out += static_cast<char>(text.size() >> 8);
  } else {
    out += '\xfd';
    out += static_cast<char>(text.size() & 0xff);
    out += static_cast<char>((text.size() >> 8) & 0xff);
    out += static_cast<char>(text.size() >> 16);
  }
  return out + text;
}

const std::string kEof("\xfe\x00\x00\x02\x00", 5);

// Accepts any login and answers the question with `rows` rows of one text
// column of `row_bytes` bytes each.
AnyFakeServer::Session AnswerRows(std::size_t rows, std::size_t row_bytes) {
  return [rows, row_bytes](SessionLink& link) {
    link.Send(Packet(0, Greeting(false)));
    std::string packet;
    if (!ReadPacket(link, packet)) return;
    link.Send(Packet(2, kOk));
    if (!ReadPacket(link, packet)) return;
    std::string column;
    for (const char* part : {"def", "backup", "t", "t", "c", "c"}) column += LengthEncoded(part);
    column += std::string("\x0c\x2d\x00\x00\x00\x01\x00\xfd\x00\x00\x00\x00\x00", 13);
    link.Send(Packet(1, "\x01") + Packet(2, column) + Packet(3, kEof));
    unsigned char seq = 4;
    const std::string row = LengthEncoded(std::string(row_bytes, 'x'));
    std::string batch;
    for (std::size_t i = 0; i < rows; ++i) {
      batch += Packet(seq++, row);
      if (batch.size() > 256 * 1024) {
        link.Send(batch);
        batch.clear();
      }
    }
    link.Send(batch + Packet(seq++, kEof));
    link.Silence();
  };
}

MySqlParams FakeParams(const AnyFakeServer& server) {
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

TEST_P(MySqlClientLogin, NeverSendsThePasswordToAServerThatAsksForItInClear) {
  auto server = GetParam()->serve(AskForClearPassword);
  MySqlParams params = FakeParams(*server);
  params.connect_timeout_s = params.read_timeout_s = params.write_timeout_s = 5;
  auto client = MakeSystemMySqlClient();
  auto connection = client->NewConnection();
  EXPECT_NE(TryConnect(*connection, params), "connected");
  EXPECT_FALSE(connection->Connected());
  connection.reset();
  server->WaitForTheSessionsToEnd();
  const std::string received = server->Received();
  EXPECT_NE(received.find(kUser), std::string::npos) << "the client never logged in";
  EXPECT_EQ(received.find(kPassword), std::string::npos) << "the password went in clear";
}

TEST_P(MySqlClientLogin, WithTlsOnRefusesAServerWithoutTlsBeforeLoggingIn) {
  auto server = GetParam()->serve(GreetWithoutTls);
  auto client = MakeSystemMySqlClient();
  auto connection = client->NewConnection();
  MySqlParams params = FakeParams(*server);
  params.tls = true;
  const std::string outcome = TryConnect(*connection, params);
  EXPECT_NE(outcome, "connected");
  EXPECT_FALSE(connection->Connected());
  // Not even the user name, let alone a proof of the password.
  EXPECT_EQ(server->Received(), "");

  params.tls = false;  // the same server with TLS off: connected
  EXPECT_EQ(TryConnect(*connection, params), "connected");
}

// Each call that waits for the server, and how it is made to wait.
TEST_P(MySqlClientSilentServer, CallEndsWithAFailureWithinItsTimeOut) {
  const auto& [platform, wait] = GetParam();
  auto server = platform->serve(wait.session);
  auto client = MakeSystemMySqlClient();
  auto connection = client->NewConnection();
  const auto start = Clock::now();
  std::string outcome = TryConnect(*connection, FakeParams(*server));
  if (wait.login_succeeds) {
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

// Each read gets a byte before its time-out of 1 s: only the conversation's
// bound of 2 s ends the wait (the fake would go on for 20 s).
TEST_P(MySqlClientTricklingServer, ConversationEndsWithinItsLimit) {
  const auto& [platform, wait] = GetParam();
  auto server = platform->serve(wait.session);
  auto connection = MakeSystemMySqlClient()->NewConnection();
  const auto start = Clock::now();
  const std::string outcome = Converse(*connection, FakeParams(*server), std::chrono::seconds(2));
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(1900)) << outcome;
  EXPECT_LT(elapsed, platform->within.conversation) << outcome;
  EXPECT_EQ(outcome, "The central database did not answer within the 2 s a poll may take");
  // The budget is spent: the next call fails at once, without the server.
  const auto again = Clock::now();
  EXPECT_THROW(connection->Connect(FakeParams(*server)), std::runtime_error);
  EXPECT_LT(Clock::now() - again, platform->within.spent_budget);
}

// A new conversation has its whole budget again.
TEST_P(MySqlClientConversation, EachConversationHasItsOwnBudget) {
  auto server = GetParam()->serve(AnswerRows(3, 10));
  auto connection = MakeSystemMySqlClient()->NewConnection();
  for (int i = 0; i < 2; ++i) {
    connection->StartConversation(std::chrono::seconds(5));
    connection->Connect(FakeParams(*server));
    EXPECT_EQ(connection->QueryRowCount("select c from t"), 3u);
    connection->Disconnect();
  }
}

// The service's stop, from another thread, ends a call that waits for a
// server which says nothing, long before the read time-out of 60 s.
TEST_P(MySqlClientStop, EndsTheWaitingCallAndEveryLaterOne) {
  auto server = GetParam()->serve(StopAnsweringAfterLogin);
  auto connection = MakeSystemMySqlClient()->NewConnection();
  MySqlParams params = FakeParams(*server);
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
  EXPECT_LT(Clock::now() - start, GetParam()->within.stop) << outcome;
  EXPECT_EQ(outcome, "The conversation with the central database was ended by the service's stop");
  connection->StartConversation(std::chrono::seconds(60));  // a stop is for good
  EXPECT_THROW(connection->Connect(params), std::runtime_error);
  connection->Disconnect();
}

// The rows are read one at a time: a long result is counted (its size is
// no limit), a single packet over the client's limit of 1 MiB is an error.
TEST_P(MySqlClientResult, CountsEveryRowOfALongResult) {
  auto server = GetParam()->serve(AnswerRows(20000, 4096));
  auto connection = MakeSystemMySqlClient()->NewConnection();
  connection->StartConversation(std::chrono::seconds(30));
  connection->Connect(FakeParams(*server));
  EXPECT_EQ(connection->QueryRowCount("select c from t"), 20000u);
}

TEST_P(MySqlClientResult, ARowOverThePacketLimitFails) {
  for (const std::size_t bytes : {std::size_t{900} * 1024, std::size_t{2} * 1024 * 1024}) {
    auto server = GetParam()->serve(AnswerRows(1, bytes));
    auto connection = MakeSystemMySqlClient()->NewConnection();
    connection->StartConversation(std::chrono::seconds(30));
    connection->Connect(FakeParams(*server));
    std::string outcome;
    try {
      outcome = std::to_string(connection->QueryRowCount("select c from t"));
    } catch (const std::runtime_error& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome == "1", bytes < 1024 * 1024) << bytes << ": " << outcome;
  }
}

// The real client, sent to a fake server with time-outs of 1 s and a
// conversation of at most 3 s whatever the poll asks for (the poll's own
// parameters are checked by the tests of CentralDatabaseParams).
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

// A central server that stops answering after the login: the poll's select
// fails by the read time-out and the tick ends with its ordinary log line.
TEST_P(PollAgainstASilentServer, TickEndsWithALoggedFailure) {
  EXPECT_LT(TickAgainst(StopAnsweringAfterLogin), std::chrono::seconds(15));
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Erro ao reiniciar CvBackup-", 0), 0u) << lines[0];
  EXPECT_TRUE(system_.Commands().empty());
}

// The tick ends by the conversation's bound (3 s here), with its ordinary line.
TEST_P(PollAgainstATricklingServer, TickEndsWithinTheConversationLimit) {
  const auto elapsed = TickAgainst(TrickleTheAnswer);
  EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
  EXPECT_LT(elapsed, GetParam()->within.tick);
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Erro ao reiniciar CvBackup-", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("did not answer within the 3 s"), std::string::npos) << lines[0];
}

// The server's text stays inside the one line of the failed connect.
TEST_P(PollAgainstAHostileServer, ErrorTextCannotForgeALogLine) {
  TickAgainst(
      RefuseWithAForgedLine("Reiniciando CvBackup-05/03/2024 - 14:07:09 "
                            "<<Loop de Tentaiva de reinicialização do CvBackup.>>"));
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u) << LogText();
  EXPECT_EQ(lines[0].rfind("Timer_Verifica_Sol_Reinicar_BKPTimer-", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("Access denied | Reiniciando CvBackup-05/03/2024 - 14:07:09 <<Loop"),
            std::string::npos)
      << lines[0];
}

}  // namespace

std::chrono::steady_clock::duration PollContract::TickAgainst(AnyFakeServer::Session session) {
  server_ = GetParam()->serve(std::move(session));
  client_ = std::make_unique<RedirectedClient>(server_->port());
  platform_.mysql = client_.get();
  MakeService();
  const auto start = Clock::now();
  Tick();
  return Clock::now() - start;
}

const std::vector<WaitCase>& SilentCases() {
  static const std::vector<WaitCase> cases = {
      {"NoGreeting", [](SessionLink& link) { link.Silence(); }, false},
      {"AfterLogin", StopAnsweringAfterLogin, true}};
  return cases;
}

const std::vector<WaitCase>& TricklingCases() {
  static const std::vector<WaitCase> cases = {{"Greeting", TrickleTheGreeting, false},
                                              {"Answer", TrickleTheAnswer, false}};
  return cases;
}

}  // namespace cvb::test
