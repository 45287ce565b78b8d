// The MySQL client of the platform layer against the MariaDB test server.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "clients/client_libraries.h"
#include "clients/restart_statements.h"
#include "clients/system_clients.h"
#include "integration/mysql_test_env.h"

namespace cvb {
namespace {

// Exercises the MySQL client against a real MariaDB server: the link's settings, TLS verification,
// counting and executing, failures, the choice of library, escaping of server names and a server
// restart. Tests open their own connection, mostly through Connect, while table_ prepares and
// inspects the request rows apart from it. SetUp empties that table first, since tests count its
// rows exactly. The parameterised fixtures build on this one, so they share its setup and its
// client.
class MySqlClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::GetMySqlTestServer(server_)) GTEST_SKIP();
    table_ = std::make_unique<test::RequestTable>(server_.params);
    table_->Clear();
  }
  // Returns an open connection or lets the exception of a failed connect end the test. Tests that
  // expect a failure call NewConnection and Connect themselves.
  std::unique_ptr<MySqlConnection> Connect() {
    auto connection = client_->NewConnection();
    connection->Connect(server_.params);
    return connection;
  }

  test::MySqlTestServer server_;
  std::unique_ptr<test::RequestTable> table_;
  std::unique_ptr<MySqlClient> client_ = MakeSystemMySqlClient();
};

TEST_F(MySqlClientTest, LinkIsNeitherEncryptedNorCompressed) {
  auto connection = Connect();
  ASSERT_TRUE(connection->Connected());
  // The test server offers TLS (when a certificate could be made), so an
  // empty cipher shows that the client did not ask for it.
  EXPECT_EQ(connection->QueryRowCount("select 1 from information_schema.session_status where "
                                      "variable_name = 'Ssl_cipher' and variable_value = ''"),
            1u);
  // Both status values belong to the session that asks, so they must be read through the
  // connection under test.
  EXPECT_EQ(connection->QueryRowCount("select 1 from information_schema.session_status where "
                                      "variable_name = 'Compression' and variable_value = 'OFF'"),
            1u);
  connection->Disconnect();
  EXPECT_FALSE(connection->Connected());
}

// The connection's character set is named, not left to the server, so that
// escaping on the client and reading on the server agree.
TEST_F(MySqlClientTest, SessionSpeaksUtf8mb4) {
  auto connection = Connect();
  // The condition names three variables and counts those set to utf8mb4, so 3 means that none of
  // them differs.
  EXPECT_EQ(connection->QueryRowCount(
                "select 1 from information_schema.session_variables where variable_name in "
                "('character_set_client', 'character_set_connection', 'character_set_results') "
                "and variable_value = 'utf8mb4'"),
            3u);
}

// With TLS on, the server's certificate and name are verified.
struct TlsCase {
  const char* name;
  const char* host;               // empty: the test server's address
  bool trust_server_certificate;  // else the system's authorities
  // When false, Connect must raise and leave the connection closed.
  bool connects;
};

class MySqlClientTls : public MySqlClientTest, public testing::WithParamInterface<TlsCase> {};

TEST_P(MySqlClientTls, ConnectsOnlyToAVerifiedServer) {
  const std::string certificate = std::string(std::getenv("CVB_MYSQL_DIR")) + "/tls/cert.pem";
  // Without a readable certificate there is nothing to verify against, so the case is skipped and
  // not failed.
  if (access(certificate.c_str(), R_OK) != 0) GTEST_SKIP() << "the test server runs without TLS";
  const TlsCase& c = GetParam();
  MySqlParams params = server_.params;
  params.tls = true;
  // Otherwise tls_ca stays as it was and the system's authorities decide, which do not know the
  // test server's certificate.
  if (c.trust_server_certificate) params.tls_ca = certificate;
  if (c.host[0] != '\0') params.host = c.host;
  auto connection = client_->NewConnection();
  if (!c.connects) {
    EXPECT_THROW(connection->Connect(params), std::runtime_error);
    EXPECT_FALSE(connection->Connected());
    return;
  }
  connection->Connect(params);
  // A cipher in use proves that the link is really encrypted; the test of the plain link expects
  // the same variable to be empty.
  EXPECT_EQ(connection->QueryRowCount("select 1 from information_schema.session_status where "
                                      "variable_name = 'Ssl_cipher' and variable_value <> ''"),
            1u);
}

INSTANTIATE_TEST_SUITE_P(Table, MySqlClientTls,
                         testing::Values(TlsCase{"TrustedCertificate", "", true, true},
                                         TlsCase{"UnknownAuthority", "", false, false},
                                         // The certificate names 127.0.0.1, not localhost.
                                         TlsCase{"OtherName", "localhost", true, false}),
                         [](const testing::TestParamInfo<TlsCase>& info) {
                           // GoogleTest builds the test's name from this, so the names in the
                           // table must be unique and hold only letters, digits and underscores.
                           return info.param.name;
                         });

TEST_F(MySqlClientTest, CountsRowsAndExecutesStatements) {
  auto connection = Connect();
  // Two rows are alike on purpose: each counts, giving 3 and not 2.
  table_->Add(7, "a");
  table_->Add(7, "a");
  table_->Add(7, "b");
  EXPECT_EQ(connection->QueryRowCount("select * from bkp_solicita_reinicializacao"), 3u);
  // A result without rows is a count of 0, not a failure.
  EXPECT_EQ(connection->QueryRowCount("select * from bkp_solicita_reinicializacao where 1 = 0"),
            0u);
  connection->Execute("update bkp_solicita_reinicializacao set solicitacao_atendida = 1");
  // table_ looks from outside this connection, so the update must be committed to be seen.
  EXPECT_EQ(table_->CountAll(true), 3u);
}

// A result far longer than the request table ever holds (200,000 rows of
// 4 KB, from the server's sequence engine) is counted row by row; the
// memory it takes is measured by bench/central_result_bench.
TEST_F(MySqlClientTest, CountsALongResultRowByRowAndKeepsTheLink) {
  auto connection = Connect();
  // That is 200,000 x 4,096 bytes, about 819 MB, which a client that stored the whole result would
  // have to hold in memory.
  EXPECT_EQ(connection->QueryRowCount("select repeat('x', 4096) from seq_1_to_200000"), 200000u);
  // The protocol accepts no new statement while rows of the last result are unread, so this fails
  // if the count left any behind.
  EXPECT_EQ(connection->QueryRowCount("select 1"), 1u);
}

TEST_F(MySqlClientTest, FailedStatementRaisesTheServerMessageAndKeepsTheLink) {
  auto connection = Connect();
  try {
    connection->QueryRowCount("select * from tabela_que_nao_existe");
    FAIL() << "no failure raised";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("tabela_que_nao_existe"), std::string::npos) << e.what();
  }
  // Execute has to report a server error just as QueryRowCount does, and neither may close the
  // link.
  EXPECT_THROW(connection->Execute("update tabela_que_nao_existe set x = 1"), std::runtime_error);
  EXPECT_TRUE(connection->Connected());
  EXPECT_EQ(connection->QueryRowCount("select 1"), 1u);
}

TEST_F(MySqlClientTest, ConnectFailuresRaiseTheLibraryMessage) {
  struct Case {
    const char* what;
    MySqlParams params;
    const char* expected;
  };
  // Each set of parameters is a copy of the working ones with a single value spoiled, so the
  // failure can have no other cause.
  MySqlParams wrong_password = server_.params;
  wrong_password.password += "x";
  MySqlParams closed_port = server_.params;
  closed_port.port = 1;  // nothing listens on 127.0.0.1:1
  MySqlParams no_database = server_.params;
  no_database.database = "nao_existe";
  // The last case looks only for the database's name, because the server's wording depends on the
  // account's rights: it may call the database unknown or deny access to it.
  const Case cases[] = {{"wrong password", wrong_password, "Access denied"},
                        {"closed port", closed_port, "Can't connect"},
                        {"unknown database", no_database, "nao_existe"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto connection = client_->NewConnection();
    try {
      connection->Connect(c.params);
      // ADD_FAILURE, unlike FAIL, lets the remaining cases run.
      ADD_FAILURE() << "connected";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
    EXPECT_FALSE(connection->Connected());
  }
}

TEST_F(MySqlClientTest, MissingLibraryIsAConnectFailureThatNamesIt) {
  auto client = MakeMySqlClient({"libcvb_absent_client.so.9", "libcvb_absent_other.so.1"});
  // Making the client and the connection must not raise even though no library can be loaded. They
  // stand outside the try block, so an exception here would fail the test; the failure belongs to
  // Connect.
  auto connection = client->NewConnection();
  try {
    connection->Connect(server_.params);
    FAIL() << "connected";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    // The message must list every name tried, not just the last.
    EXPECT_NE(message.find("libcvb_absent_client.so.9"), std::string::npos) << message;
    EXPECT_NE(message.find("libcvb_absent_other.so.1"), std::string::npos) << message;
  }
  EXPECT_FALSE(connection->Connected());
}

TEST_F(MySqlClientTest, FallsBackToTheNextLibrary) {
  auto client = MakeMySqlClient({"libcvb_absent_client.so.9", "libmariadb.so.3"});
  auto connection = client->NewConnection();
  connection->Connect(server_.params);
  EXPECT_TRUE(connection->Connected());
}

// Server names that a quote-doubling literal would mishandle, each with rows
// of look-alike names that must be neither selected nor marked.
struct NameCase {
  const char* label;
  std::string name;
  std::vector<std::string> look_alikes;
  // GoogleTest finds this by argument-dependent lookup and prints the label in place of the raw
  // names.
  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }
};

class EscapedServerNameTest : public MySqlClientTest,
                              public ::testing::WithParamInterface<NameCase> {};

TEST_P(EscapedServerNameTest, MatchesExactlyItsOwnRows) {
  const NameCase& c = GetParam();
  constexpr std::int32_t kEntity = 4242;
  table_->Add(kEntity, c.name);
  table_->Add(kEntity, c.name);
  // This row is already handled, so select_open must pass over it: of the three rows with this
  // entity and name, 2 are open.
  table_->Add(kEntity, c.name, /*atendida=*/true);
  table_->Add(kEntity + 1, c.name);
  for (const std::string& other : c.look_alikes) table_->Add(kEntity, other);

  auto connection = Connect();
  const RestartStatements sql = BuildRestartStatements(*connection, kEntity, c.name);
  EXPECT_EQ(connection->QueryRowCount(sql.select_open), 2u) << sql.select_open;
  connection->Execute(sql.mark_handled);

  EXPECT_EQ(table_->Count(kEntity, c.name, false), 0u);
  // The two rows just marked and the one handled from the start.
  EXPECT_EQ(table_->Count(kEntity, c.name, true), 3u);
  // The same name under the next entity stays open, so the update is bound to the entity as well
  // as to the name.
  EXPECT_EQ(table_->Count(kEntity + 1, c.name, false), 1u);
  for (const std::string& other : c.look_alikes) {
    EXPECT_EQ(table_->Count(kEntity, other, false), 1u) << other;
  }
  EXPECT_EQ(connection->QueryRowCount(sql.select_open), 0u);
}

// InjectionByBackslash shows why doubling quotes is not enough: x\' or 1=1 -- would become 'x\''
// or 1=1 -- ', where \' is an escaped quote and the next quote ends the literal, so the rest runs
// as SQL. The second look-alike of NonAsciiLetter is the name's UTF-8 bytes taken for Latin-1 and
// encoded again, which a wrong connection character set would produce.
INSTANTIATE_TEST_SUITE_P(
    Names, EscapedServerNameTest,
    ::testing::Values(
        NameCase{"SingleQuote", "srv'01", {"srv01", "srv''01", "srv\\'01"}},
        NameCase{"Backslash", "srv\\01", {"srv01", "srv\\\\01"}},
        NameCase{"BackslashBeforeQuote", "srv\\'01", {"srv'01", "srv\\''01", "srv\\"}},
        NameCase{"Semicolon", "srv;01", {"srv", "srv;"}},
        NameCase{"NonAsciiLetter", "S\xC3\xA3o Paulo", {"Sao Paulo", "S\xC3\x83\xC2\xA3o Paulo"}},
        NameCase{"InjectionByQuote", "x' or '1'='1", {"x", "y"}},
        NameCase{"InjectionByBackslash", "x\\' or 1=1 -- ", {"x\\", "y"}},
        NameCase{"Empty", "", {" x", "''"}}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.label; });

// Restarts the server under an open connection: the link breaks, Connected()
// reads false, and connecting again works.
TEST_F(MySqlClientTest, LinkBrokenByAServerRestartReadsAsClosed) {
  auto connection = Connect();
  EXPECT_EQ(connection->QueryRowCount("select 1"), 1u);
  ASSERT_TRUE(connection->Connected());
  // Drops the helper's own connection before the server goes down; nothing below needs the table.
  table_.reset();
  ASSERT_EQ(std::system(server_.restart_command.c_str()), 0) << server_.restart_command;

  EXPECT_FALSE(connection->Connected());
  // Asked twice because the first call may be the one that discovers the break; the answer must
  // stay false and not come from a silent reconnect.
  EXPECT_FALSE(connection->Connected());
  // The same object is used again, so a broken link must leave it fit for a new Connect.
  connection->Connect(server_.params);
  EXPECT_TRUE(connection->Connected());
  EXPECT_EQ(connection->QueryRowCount("select 1"), 1u);

  // A statement on a link broken under it raises; it does not end the process.
  auto stale = Connect();
  ASSERT_EQ(std::system(server_.restart_command.c_str()), 0);
  // Connected() is not called before this statement, so the statement itself is what meets the
  // broken link.
  EXPECT_THROW(stale->QueryRowCount("select 1"), std::runtime_error);
  EXPECT_FALSE(stale->Connected());
}

}  // namespace
}  // namespace cvb
