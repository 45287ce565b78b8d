// The check switch of the real executable asks the real backup database, as
// the service would, and prints the answer without writing the activity log
// or showing the password.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "integration/firebird_test_env.h"

namespace cvb {
namespace {

namespace fs = std::filesystem;

class FirebirdCheck : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::GetFbTestServer(server_));
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("cvb-fbcheck-" + std::to_string(random()));
    fs::create_directories(dir_ / "Corvane" / "ServidorApl");
    std::ofstream(dir_ / "Corvane" / "ServidorApl" / "CVNCliente.ini")
        << "ENT_CODIGO=7\r\n36=" << server_.Connection() << "\r\n";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Runs `CvBackup_upt /check` with settings that give `password`.
  test::ProgramResult Check(const std::string& password) {
    const fs::path settings = dir_ / "CvBackup_upt.conf";
    std::ofstream(settings) << "Usuario_BD_Backup=" << server_.user << "\n"
                            << "Senha_BD_Backup=" << password << "\n"
                            << "ProgramFilesDir=" << dir_.string() << "\n";
    chmod(settings.c_str(), 0600);
    std::vector<std::string> env = test::BaseEnvironment();
    env.push_back("CVBACKUP_UPT_SETTINGS=" + settings.string());
    env.push_back("LANG=C.UTF-8");
    return test::RunProgram({std::string(CVB_BINARY_DIR) + "/CvBackup_upt", "/check"}, env, "");
  }

  test::FbServer server_;
  fs::path dir_;
};

TEST_F(FirebirdCheck, PrintsTheAnswerAndTheFailureWithoutLoggingOrShowingThePassword) {
  const fs::path log = fs::path(CVB_BINARY_DIR) / "LOG_CvBackup_upt.txt";
  const auto log_size = [&] { return fs::exists(log) ? fs::file_size(log) : 0; };
  const auto before = log_size();

  test::Isql(server_, "DELETE FROM CONFIGURACOES;\nINSERT INTO CONFIGURACOES VALUES ('S');");
  const test::ProgramResult running = Check(server_.password);
  EXPECT_NE(running.out.find("\nGetBKPemAndamento: true\n"), std::string::npos) << running.out;

  test::Isql(server_, "DELETE FROM CONFIGURACOES;\nINSERT INTO CONFIGURACOES VALUES ('N');");
  const test::ProgramResult idle = Check(server_.password);
  EXPECT_NE(idle.out.find("\nGetBKPemAndamento: false\n"), std::string::npos) << idle.out;

  const test::ProgramResult refused = Check("wrongpass");
  EXPECT_NE(refused.out.find("\nGetBKPemAndamento: false (Your user name and password are not "
                             "defined. Ask your database administrator to set up a Firebird "
                             "login.)\n"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(refused.exit_code, 1);

  for (const test::ProgramResult* r : {&running, &idle, &refused}) {
    EXPECT_EQ(r->out.find(server_.password), std::string::npos);
    EXPECT_EQ(r->err.find(server_.password), std::string::npos);
    EXPECT_EQ(r->out.find("wrongpass"), std::string::npos);
  }
  EXPECT_EQ(log_size(), before);
}

}  // namespace
}  // namespace cvb
