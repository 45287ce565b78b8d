#pragma once

// What every platform's MySQL client (MakeSystemMySqlClient) must do against
// fake central servers on 127.0.0.1: never send the password in clear, end
// every call that waits for a server which stops answering or answers too
// slowly, count long results row by row; and the poll over it logs each of
// those failures as its ordinary line.  Written once (mysql_client_contract.cpp)
// and run by each platform's test program with its own fake server:
//
//   CVB_MYSQL_CLIENT_CONTRACT(Posix, kPosixClient);

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "clients/fake_server.h"
#include "clients/mysql_client.h"
#include "service/restart_requests_fixture.h"

namespace cvb::test {

struct MySqlClientPlatform {
  // The last part of the tests' names.
  const char* name;
  // Why this build cannot run the client (its library is missing), or null.
  const char* skip;
  // A fake server of the platform's sockets (ServeWith<Sockets>).
  std::unique_ptr<AnyFakeServer> (*serve)(AnyFakeServer::Session);
  // How long a call may take to end on this platform: a conversation of
  // 2 s, a call ended by a stop after 300 ms, a tick's conversation of 3 s;
  // and how soon a call fails once the conversation's budget is spent.
  struct Bounds {
    std::chrono::milliseconds conversation;
    std::chrono::milliseconds stop;
    std::chrono::milliseconds tick;
    std::chrono::milliseconds spent_budget;
  } within;
};

// Connects; gives the failure's message, or "connected".
inline std::string TryConnect(MySqlConnection& connection, const MySqlParams& params) {
  try {
    connection.Connect(params);
    return "connected";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

class MySqlClientContract : public ::testing::TestWithParam<const MySqlClientPlatform*> {
 protected:
  void SetUp() override {
    if (GetParam()->skip != nullptr) GTEST_SKIP() << GetParam()->skip;
  }
};

// The poll of the service on fakes, with the platform's real client sent to
// a fake central server.
class PollContract : public RestartRequestsFixture,
                     public ::testing::WithParamInterface<const MySqlClientPlatform*> {
 protected:
  void SetUp() override {
    if (GetParam()->skip != nullptr) GTEST_SKIP() << GetParam()->skip;
    RestartRequestsFixture::SetUp();
  }
  // One tick of the poll against a fake central server that plays
  // `session`; gives the tick's time.
  std::chrono::steady_clock::duration TickAgainst(AnyFakeServer::Session session);

  std::unique_ptr<AnyFakeServer> server_;
  std::unique_ptr<MySqlClient> client_;  // the real one, sent to server_
};

// The suites' names, one per behaviour.
using MySqlClientLogin = MySqlClientContract;
using MySqlClientConversation = MySqlClientContract;
using MySqlClientStop = MySqlClientContract;
using MySqlClientResult = MySqlClientContract;
using PollAgainstASilentServer = PollContract;
using PollAgainstATricklingServer = PollContract;
using PollAgainstAHostileServer = PollContract;

// A session of a fake server that keeps a call waiting, by name.
struct WaitCase {
  const char* name;
  AnyFakeServer::Session session;
  bool login_succeeds;
  friend void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }
};
using WaitParam = std::tuple<const MySqlClientPlatform*, WaitCase>;
class MySqlClientSilentServer : public ::testing::TestWithParam<WaitParam> {
 protected:
  void SetUp() override {
    if (std::get<0>(GetParam())->skip != nullptr) GTEST_SKIP() << std::get<0>(GetParam())->skip;
  }
};
using MySqlClientTricklingServer = MySqlClientSilentServer;

const std::vector<WaitCase>& SilentCases();
const std::vector<WaitCase>& TricklingCases();

inline std::string MySqlPlatformName(
    const ::testing::TestParamInfo<const MySqlClientPlatform*>& info) {
  return info.param->name;
}
inline std::string WaitCaseName(const ::testing::TestParamInfo<WaitParam>& info) {
  return std::get<1>(info.param).name;
}

}  // namespace cvb::test

// Runs the contract on a platform: `prefix` names the instantiation,
// `platform` is its MySqlClientPlatform.
#define CVB_MYSQL_CLIENT_CONTRACT(prefix, platform)                                                \
  CVB_MYSQL_CLIENT_SUITE(prefix, MySqlClientLogin, platform);                                      \
  CVB_MYSQL_CLIENT_SUITE(prefix, MySqlClientConversation, platform);                               \
  CVB_MYSQL_CLIENT_SUITE(prefix, MySqlClientStop, platform);                                       \
  CVB_MYSQL_CLIENT_SUITE(prefix, MySqlClientResult, platform);                                     \
  CVB_MYSQL_CLIENT_SUITE(prefix, PollAgainstASilentServer, platform);                              \
  CVB_MYSQL_CLIENT_SUITE(prefix, PollAgainstATricklingServer, platform);                           \
  CVB_MYSQL_CLIENT_SUITE(prefix, PollAgainstAHostileServer, platform);                             \
  INSTANTIATE_TEST_SUITE_P(prefix, MySqlClientSilentServer,                                        \
                           ::testing::Combine(::testing::Values(&(platform)),                      \
                                              ::testing::ValuesIn(::cvb::test::SilentCases())),    \
                           ::cvb::test::WaitCaseName);                                             \
  INSTANTIATE_TEST_SUITE_P(prefix, MySqlClientTricklingServer,                                     \
                           ::testing::Combine(::testing::Values(&(platform)),                      \
                                              ::testing::ValuesIn(::cvb::test::TricklingCases())), \
                           ::cvb::test::WaitCaseName)

#define CVB_MYSQL_CLIENT_SUITE(prefix, suite, platform)                   \
  INSTANTIATE_TEST_SUITE_P(prefix, suite, ::testing::Values(&(platform)), \
                           ::cvb::test::MySqlPlatformName)
