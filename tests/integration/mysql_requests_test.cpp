// The restart-request poll of the service object against the MariaDB test
// server, on the simulated clock with fake processes and service control.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "clients/system_clients.h"
#include "integration/mysql_test_env.h"
#include "service/check.h"
#include "service/restart_requests_fixture.h"

namespace cvb {
namespace {

constexpr std::int32_t kEntity = 31;
const std::string kServer = "srv\\'01;";

class MySqlRequestsTest : public test::RestartRequestsFixture {
 protected:
  void SetUp() override {
    if (!test::GetMySqlTestServer(server_)) GTEST_SKIP();
    table_ = std::make_unique<test::RequestTable>(server_.params);
    table_->Clear();
    platform_.mysql = central_.get();
    UseCentral(server_.params.host, server_.params.user, server_.params.password);
  }

  void UseCentral(const std::string& host, const std::string& user, const std::string& password) {
    platform_.settings.Servidor_BD_MySql = host;
    platform_.settings.Usuario_BD_MySql = user;
    platform_.settings.Senha_BD_MySql = password;
    MakeService(kEntity, kServer);
  }

  test::MySqlTestServer server_;
  std::unique_ptr<test::RequestTable> table_;
  std::unique_ptr<MySqlClient> central_ = MakeSystemMySqlClient();
};

TEST_F(MySqlRequestsTest, SeveralOpenRequestsAreAllMarkedByOneRestart) {
  for (int i = 0; i < 3; ++i) table_->Add(kEntity, kServer);
  table_->Add(kEntity, kServer, /*atendida=*/true);
  table_->Add(kEntity, "srv\\'02;");
  table_->Add(kEntity, "srv'01;");
  table_->Add(kEntity + 1, kServer);

  Tick();
  EXPECT_EQ(system_.Commands().size(), 2u);  // one stop, one start
  EXPECT_EQ(LogLines(),
            std::vector<std::string>{Line("Reiniciando CvBackup", "14:07:39", test::kRestartLine)});
  EXPECT_EQ(table_->Count(kEntity, kServer, false), 0u);
  EXPECT_EQ(table_->Count(kEntity, kServer, true), 4u);
  EXPECT_EQ(table_->Count(kEntity, "srv\\'02;", false), 1u);
  EXPECT_EQ(table_->Count(kEntity, "srv'01;", false), 1u);
  EXPECT_EQ(table_->Count(kEntity + 1, kServer, false), 1u);
  EXPECT_FALSE(svc_->Requests().Connected());

  // Nothing open any more: the next tick only looks.
  Tick();
  EXPECT_EQ(system_.Commands().size(), 2u);
  EXPECT_EQ(LogLines().size(), 1u);
}

TEST_F(MySqlRequestsTest, RequestsOfOtherInstallationsAreLeftAlone) {
  table_->Add(kEntity, "srv01");
  table_->Add(kEntity + 1, kServer);
  table_->Add(-kEntity, kServer);
  Tick();
  EXPECT_TRUE(system_.Commands().empty());
  EXPECT_TRUE(LogLines().empty());
  EXPECT_EQ(table_->CountAll(false), 3u);
}

TEST_F(MySqlRequestsTest, WrongPasswordAndClosedPortGiveTheConnectionFailureLine) {
  struct Case {
    const char* what;
    std::string host;
    std::string password;
    std::string failure;  // how the message goes on after the date and time
  };
  // Nothing listens on 127.0.0.2: the server is bound to 127.0.0.1 alone.
  // The system error number of a refused connect varies with the way the
  // library waited for it, so the closed port's line is compared up to it.
  const Case cases[] = {
      {"wrong password", server_.params.host, server_.params.password + "x",
       " - Access denied for user '" + server_.params.user +
           "'@'127.0...' (using password: YES)>>"},
      {"closed port", "127.0.0.2", server_.params.password,
       " - Can't connect to server on '127.0...' ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UseCentral(c.host, server_.params.user, c.password);
    std::filesystem::remove(LogPath());
    Tick();
    const std::string head =
        "Timer_Verifica_Sol_Reinicar_BKPTimer-05/03/2024 - 14:07:09 <<Falha de conexão com BD "
        "MySql às 05/03/2024 14:07:09" +
        c.failure;
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, head.size()), head);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 2), ">>");
    EXPECT_FALSE(svc_->Requests().Connected());
  }
}

// A tick that fails after connecting leaves the connection open (and the
// request open, as its restart was not given); the server restarts; the next
// tick finds the link closed, connects anew, restarts and marks both requests.
TEST_F(MySqlRequestsTest, ServerRestartedWhileTheConnectionWasLeftOpen) {
  table_->Add(kEntity, kServer);
  tool_.FailAction("start", "The service-control tool could not be started");
  Tick();
  ASSERT_EQ(LogLines(),
            std::vector<std::string>{Line("Erro ao reiniciar CvBackup", "14:07:39",
                                          "The service-control tool could not be started")});
  // Left open: the loop failed before its restart was given.
  EXPECT_EQ(table_->Count(kEntity, kServer, false), 1u);

  table_.reset();
  ASSERT_EQ(std::system(server_.restart_command.c_str()), 0) << server_.restart_command;
  table_ = std::make_unique<test::RequestTable>(server_.params);
  table_->Add(kEntity, kServer);

  tool_.FailAction("", "");
  Tick();
  EXPECT_EQ(LogLines().size(), 2u);
  EXPECT_EQ(LogLines().back(), Line("Reiniciando CvBackup", "14:08:09", test::kRestartLine));
  EXPECT_EQ(table_->Count(kEntity, kServer, false), 0u);
  EXPECT_EQ(table_->Count(kEntity, kServer, true), 2u);
  EXPECT_FALSE(svc_->Requests().Connected());
}

TEST_F(MySqlRequestsTest, CheckCountsTheOpenRequestsAndChangesNothing) {
  table_->Add(kEntity, kServer);
  table_->Add(kEntity, kServer);
  table_->Add(kEntity, kServer, /*atendida=*/true);
  std::ostringstream out;
  EXPECT_TRUE(CheckCentralDatabase(svc_->platform(), svc_->Config(), out));
  EXPECT_EQ(out.str(), "Central database: 2 open request(s)\n");
  EXPECT_EQ(table_->Count(kEntity, kServer, false), 2u);
  EXPECT_TRUE(system_.Commands().empty());
  EXPECT_FALSE(std::filesystem::exists(LogPath()));
}

}  // namespace
}  // namespace cvb
