// The Firebird client against a fake backup database server on 127.0.0.1
// that accepts the connection and never answers: the question ends, and the
// client offers the login methods it was given, in their order, and never
// sends the password itself.

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <stdexcept>
#include <string>

#include "clients/fake_server_posix.h"
#include "clients/firebird_client.h"
#include "clients/system_clients.h"

namespace cvb {
namespace {

using test::FakeLink;
using test::FakeServer;

struct SilentCase {
  const char* name;
  int connect_timeout_s;  // 0: the library's own (minutes)
  int question_timeout_s;
  const char* message;  // part of the failure's message
  friend void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }
};

class FirebirdClientSilentServer : public testing::TestWithParam<SilentCase> {};

TEST_P(FirebirdClientSilentServer, QuestionEndsWithAFailure) {
  const SilentCase& c = GetParam();
  FakeServer server([](FakeLink& link) { link.Silence(); });
  auto client = MakeSystemFirebirdClient({}, "Srp256,Srp");
  FirebirdAttachment attachment;
  attachment.address = "127.0.0.1/" + std::to_string(server.port()) + ":/dados/backup.fdb";
  attachment.user = "SYSDBA";
  attachment.password = "abcdefghi";
  attachment.connect_timeout_s = c.connect_timeout_s;
  attachment.question_timeout_s = c.question_timeout_s;

  const auto start = std::chrono::steady_clock::now();
  std::string outcome = "answered";
  try {
    (void)client->QueryFirstValue(attachment, "SELECT 1 FROM RDB$DATABASE");
  } catch (const std::runtime_error& e) {
    outcome = e.what();
  }
  EXPECT_NE(outcome.find(c.message), std::string::npos) << outcome;
  // The fake gives up after 20 s, which must not be what ended the question.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << outcome;

  // What the client offered: SRP only, no Legacy_Auth; never the password.
  const std::string offered = server.Received();
  EXPECT_NE(offered.find("Srp256"), std::string::npos) << offered;
  EXPECT_EQ(offered.find("Legacy_Auth"), std::string::npos) << offered;
  EXPECT_EQ(offered.find("abcdefghi"), std::string::npos);
}

// By default SRP is offered first, and the legacy login after it.
TEST(FirebirdClientOffers, SrpFirstThenTheLegacyLoginByDefault) {
  FakeServer server([](FakeLink& link) { link.Silence(); });
  auto client = MakeSystemFirebirdClient();
  FirebirdAttachment attachment;
  attachment.address = "127.0.0.1/" + std::to_string(server.port()) + ":/dados/backup.fdb";
  attachment.user = "SYSDBA";
  attachment.password = "abcdefghi";
  attachment.question_timeout_s = 1;
  EXPECT_THROW((void)client->QueryFirstValue(attachment, "SELECT 1 FROM RDB$DATABASE"),
               std::runtime_error);
  const std::string offered = server.Received();
  const auto srp = offered.find("Srp256");
  const auto legacy = offered.find("Legacy_Auth");
  ASSERT_NE(srp, std::string::npos) << offered;
  ASSERT_NE(legacy, std::string::npos) << offered;
  EXPECT_LT(srp, legacy) << offered;
  EXPECT_EQ(offered.find("abcdefghi"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FirebirdClientSilentServer,
    testing::Values(SilentCase{"ByTheConnectTimeOut", 1, 60, "connection rejected"},
                    SilentCase{"ByTheQuestionTimeOut", 0, 1, "did not answer within 1 s"}),
    [](const testing::TestParamInfo<SilentCase>& info) { return info.param.name; });

}  // namespace
}  // namespace cvb
