// The MySQL client on Windows with the real libmariadb.dll (built from
// Debian's sources by scripts/windows/libmariadb.sh and put beside the test
// program), against the MariaDB test server that the test command starts
// (CVB_MYSQL_HOST, _PORT, _USER, _PASSWORD), and held to the contract of
// mysql_client_contract.h against fake servers on Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "clients/fake_server_win.h"
#include "clients/mysql_client_contract.h"
#include "clients/system_clients.h"
#include "win/win_fixture.h"

namespace cvb::test {
namespace {

using namespace std::chrono_literals;

#ifndef CVB_HAVE_LIBMARIADB
#define CVB_HAVE_LIBMARIADB 0
#endif

// Why this build cannot run the client, or null.
constexpr const char* kNoLibrary =
    CVB_HAVE_LIBMARIADB ? nullptr
                        : "no libmariadb.dll in this build (scripts/windows/build.sh without "
                          "CVB_WIN_NO_MARIADB=1 builds it)";

// Skips the test when this build has no libmariadb.dll beside it.
#define REQUIRE_LIBMARIADB() \
  if (kNoLibrary != nullptr) GTEST_SKIP() << kNoLibrary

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
  auto client = MakeSystemMySqlClient(GetParam().full_path ? test::ProgramDir() + "libmariadb.dll"
                                                           : std::string());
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

// The contract of mysql_client_contract.h.  The Windows build of the
// library blocks in its own reads, past the wait hook: the conversation shuts
// the link's socket down when its budget runs out or the service stops, which
// ends the read; under Wine that takes longer than on Linux.  Bounds: a
// conversation, a stop, a tick; a spent budget.
const MySqlClientPlatform kWinClient{
    "LibMariaDb", kNoLibrary, ServeWith<WinSockets>, {12s, 15s, 15s, 2s}};

CVB_MYSQL_CLIENT_CONTRACT(Win, kWinClient);

}  // namespace
}  // namespace cvb::test
