// The MySQL client on Windows with the real libmariadb.dll (built from
// Debian's sources by scripts/windows/libmariadb.sh and put beside the test
// program), against the MariaDB test server that the test command starts
// (CVB_MYSQL_HOST, _PORT, _USER, _PASSWORD), and against a small fake server
// on 127.0.0.1 that asks for the password in clear.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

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
  win_test::TempDir dir;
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

// One packet of the MySQL protocol: 3 bytes of length, a sequence number.
std::string Packet(unsigned char sequence, const std::string& payload) {
  std::string p;
  p += static_cast<char>(payload.size() & 0xff);
  p += static_cast<char>((payload.size() >> 8) & 0xff);
  p += static_cast<char>((payload.size() >> 16) & 0xff);
  p += static_cast<char>(sequence);
  return p + payload;
}

// The greeting of a server asking for mysql_native_password, without TLS.
std::string Greeting() {
  std::string g =
      "\x0a"
      "5.5.5-10.11.0-MariaDB-fake";
  g += '\0';
  g += std::string("\x01\x00\x00\x00", 4);  // connection id
  g += "abcdefgh";                          // first part of the scramble
  g += '\0';
  g += std::string("\x0f\xa2", 2);  // capabilities: protocol 4.1, secure connection, ...
  g += '\x2d';                      // utf8mb4_general_ci
  g += std::string("\x02\x00", 2);  // status: autocommit
  g += std::string("\x0a\x00", 2);  // more capabilities: multi results, plugin auth
  g += '\x15';                      // scramble length 21
  g += std::string(10, '\0');
  g += "ijklmnopqrst";  // second part of the scramble
  g += '\0';
  g += "mysql_native_password";
  g += '\0';
  return g;
}

// A server on 127.0.0.1 that greets one client, takes its login and asks it
// to switch to mysql_clear_password (which sends the password itself), then
// refuses whatever comes back.  Keeps every byte it received.
class ClearPasswordServer {
 public:
  ClearPasswordServer() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    if (listener_ == INVALID_SOCKET ||
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("the fake server cannot listen");
    }
    port_ = ntohs(address.sin_port);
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
    Send(link, Packet(0, Greeting()));
    std::string login;
    if (Receive(link, login)) {
      Send(link, Packet(2, std::string("\xfe", 1) + "mysql_clear_password" + std::string(1, '\0')));
      std::string answer;
      if (Receive(link, answer)) {
        Send(link, Packet(4, std::string("\xff\x15\x04#28000", 8) + "Access denied"));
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

}  // namespace
}  // namespace cvb
