// The login methods the probe offers, against the real servers that
// scripts/firebird_server.sh starts: the usual one, whose users are SRP users,
// and the one started with --legacy (CVB_FB_LEGACY_*), which knows only the
// legacy login, as a Firebird 2.5 server or a 3.x server with legacy users.
// The default offer reaches both; an offer restricted to SRP reaches the
// first, and of the second says that the two share no login method and
// which setting to change, in the probe's log line and in /check.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "clients/backup_task_question.h"
#include "clients/probe_service.h"
#include "clients/system_clients.h"
#include "harness/client_config_sample.h"
#include "integration/firebird_test_env.h"

namespace cvb {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSrpOnly = "Srp256,Srp";
constexpr const char* kNoSharedMethod =
    "The backup database server and this client share no login method: the client offers "
    "Srp256,Srp (setting Autenticacao_BD_Backup)";

// The legacy server's environment, or a failure that says how to get it.
bool GetLegacyServer(test::FbServer& out) {
  const std::pair<const char*, std::string*> vars[] = {
      {"CVB_FB_LEGACY_HOST", &out.host},         {"CVB_FB_LEGACY_PORT", &out.port},
      {"CVB_FB_LEGACY_DATABASE", &out.database}, {"CVB_FB_LEGACY_USER", &out.user},
      {"CVB_FB_LEGACY_PASSWORD", &out.password},
  };
  for (const auto& [name, value] : vars) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
      ADD_FAILURE() << name
                    << " is not set: these tests need the legacy Firebird test server. Run "
                       "scripts/test.sh, or eval \"$(scripts/firebird_server.sh start --legacy)\" "
                       "before running integration_tests";
      return false;
    }
    *value = text;
  }
  return true;
}

struct OfferCase {
  const char* name;
  bool legacy_server;
  const char* login_methods;
  const char* error;  // part of the probe's failure; null: it answers
};

class FirebirdLoginMethods : public testing::TestWithParam<OfferCase> {};

TEST_P(FirebirdLoginMethods, ProbeAnswersOrSaysWhatToChange) {
  const OfferCase& c = GetParam();
  test::FbServer server;
  ASSERT_TRUE(c.legacy_server ? GetLegacyServer(server) : test::GetFbTestServer(server));
  test::Isql(server, "DELETE FROM CONFIGURACOES;\nINSERT INTO CONFIGURACOES VALUES ('S');");
  auto client = MakeSystemFirebirdClient({}, c.login_methods);
  test::ProbeService service(client.get(), server.Connection(), server.user, server.password);
  const bool in_progress = service.svc().GetBKPemAndamento();
  test::Isql(server, "DELETE FROM CONFIGURACOES;\nINSERT INTO CONFIGURACOES VALUES ('N');");
  if (c.error == nullptr) {
    EXPECT_TRUE(in_progress);
    EXPECT_EQ(service.LogText(), "");
  } else {
    EXPECT_FALSE(in_progress);
    EXPECT_EQ(service.LogLines("GetBKPemAndamento"), 1) << service.LogText();
    EXPECT_NE(service.LogText().find(c.error), std::string::npos) << service.LogText();
    EXPECT_NE(service.LogText().find("Autenticacao_BD_Backup=Srp256,Srp,Legacy_Auth"),
              std::string::npos)
        << service.LogText();
  }
  EXPECT_EQ(service.LogText().find(server.password), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FirebirdLoginMethods,
    testing::Values(
        OfferCase{"DefaultReachesTheSrpServer", false, kFirebirdLoginMethods, nullptr},
        OfferCase{"DefaultReachesTheLegacyServer", true, kFirebirdLoginMethods, nullptr},
        OfferCase{"SrpOnlyReachesTheSrpServer", false, kSrpOnly, nullptr},
        OfferCase{"SrpOnlySaysTheLegacyServerSharesNoMethod", true, kSrpOnly, kNoSharedMethod}),
    [](const testing::TestParamInfo<OfferCase>& info) { return info.param.name; });

// /check of the real executable says the same, with either value of the
// setting.
class FirebirdLoginMethodsCheck : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(GetLegacyServer(server_));
    test::WriteClientConfig(dir_, "ENT_CODIGO=7\r\n36=" + server_.Connection() + "\r\n");
  }

  // Runs `CvBackup_upt /check` with the setting at `login_methods` (not
  // written when null).
  test::ProgramResult Check(const char* login_methods) {
    const fs::path settings = dir_ / "CvBackup_upt.conf";
    std::ofstream file(settings);
    file << "Usuario_BD_Backup=" << server_.user << "\n"
         << "Senha_BD_Backup=" << server_.password << "\n"
         << "ProgramFilesDir=" << dir_.string() << "\n";
    if (login_methods != nullptr) file << "Autenticacao_BD_Backup=" << login_methods << "\n";
    file.close();
    chmod(settings.c_str(), 0600);
    std::vector<std::string> env = test::BaseEnvironment();
    env.push_back("CVBACKUP_UPT_SETTINGS=" + settings.string());
    env.push_back("LANG=C.UTF-8");
    return test::RunProgram({std::string(CVB_BINARY_DIR) + "/CvBackup_upt", "/check"}, env, "");
  }

  test::FbServer server_;
  test::TempDir folder_{"cvb-fblogin"};
  const fs::path dir_ = folder_.path();
};

TEST_F(FirebirdLoginMethodsCheck, DefaultAnswersAndSrpOnlySaysWhichSettingToChange) {
  const test::ProgramResult by_default = Check(nullptr);
  EXPECT_NE(by_default.out.find("\nGetBKPemAndamento: false\n"), std::string::npos)
      << by_default.out;

  const test::ProgramResult srp_only = Check(kSrpOnly);
  EXPECT_NE(srp_only.out.find(std::string("\nGetBKPemAndamento: false (") + kNoSharedMethod),
            std::string::npos)
      << srp_only.out;
  EXPECT_EQ(srp_only.exit_code, 1);
  for (const test::ProgramResult* r : {&by_default, &srp_only}) {
    EXPECT_EQ(r->out.find(server_.password), std::string::npos);
    EXPECT_EQ(r->err.find(server_.password), std::string::npos);
  }
}

}  // namespace
}  // namespace cvb
