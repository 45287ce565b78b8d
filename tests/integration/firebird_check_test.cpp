// The check switch of the real executable asks the real backup database, as
// the service would, and prints the answer without writing the activity log
// or showing the password.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "clients/fake_server_posix.h"
#include "harness/client_config_sample.h"
#include "integration/firebird_test_env.h"

namespace cvb {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder, holding the client configuration and the settings file
// that the spawned program is pointed to through its environment.
class FirebirdCheck : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here leaves SetUp, and GoogleTest then skips the test body, so no test runs
    // with an unfilled server_.
    ASSERT_TRUE(test::GetFbTestServer(server_));
    test::WriteClientConfig(dir_, "ENT_CODIGO=7\r\n36=" + server_.Connection() + "\r\n");
  }

  // Writes settings that give `password`; returns the environment that names
  // them.
  std::vector<std::string> Settings(const std::string& password) {
    // Every call rewrites this one file, so the latest password wins and runs that need different
    // passwords must follow one another.
    const fs::path settings = dir_ / "CvBackup_upt.conf";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program reads it.
    std::ofstream(settings) << "Usuario_BD_Backup=" << server_.user << "\n"
                            << "Senha_BD_Backup=" << password << "\n"
                            << "ProgramFilesDir=" << dir_.string() << "\n";
    chmod(settings.c_str(), 0600);
    std::vector<std::string> env = test::BaseEnvironment();
    env.push_back("CVBACKUP_UPT_SETTINGS=" + settings.string());
    env.push_back("LANG=C.UTF-8");
    return env;
  }

  // Runs `CvBackup_upt /check` with settings that give `password`.
  test::ProgramResult Check(const std::string& password) {
    return test::RunProgram({std::string(CVB_BINARY_DIR) + "/CvBackup_upt", "/check"},
                            Settings(password), "");
  }

  test::FbServer server_;
  test::TempDir folder_{"cvb-fbcheck"};
  // Initialised from folder_, so it must stay declared after it.
  const fs::path dir_ = folder_.path();
};

TEST_F(FirebirdCheck, PrintsTheAnswerAndTheFailureWithoutLoggingOrShowingThePassword) {
  const fs::path log = fs::path(CVB_BINARY_DIR) / "LOG_CvBackup_upt.txt";
  // A missing log counts as 0 bytes, so a first run that creates the log and writes to it also
  // changes the size.
  const auto log_size = [&] { return fs::exists(log) ? fs::file_size(log) : 0; };
  const auto before = log_size();

  test::Isql(server_, "DELETE FROM CONFIGURACOES;\nINSERT INTO CONFIGURACOES VALUES ('S');");
  const test::ProgramResult running = Check(server_.password);
  // The newlines on both sides pin the whole line: an answer followed by a reason in parentheses
  // would not match.
  EXPECT_NE(running.out.find("\nGetBKPemAndamento: true\n"), std::string::npos) << running.out;

  test::Isql(server_, "DELETE FROM CONFIGURACOES;\nINSERT INTO CONFIGURACOES VALUES ('N');");
  const test::ProgramResult idle = Check(server_.password);
  EXPECT_NE(idle.out.find("\nGetBKPemAndamento: false\n"), std::string::npos) << idle.out;

  // The table still holds 'N', so "false" alone would look like the idle answer; the reason and
  // the exit code tell them apart.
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

// A backup database that accepts the connection and never answers holds the
// question for its bound; meanwhile SIGTERM (which the client library
// catches for a shutdown of its own) ends /check at once.
TEST_F(FirebirdCheck, EndsAtOnceOnSigtermWhileTheBackupDatabaseIsSilent) {
  test::FakeServer silent([](test::FakeLink& link) { link.Silence(); });
  test::WriteClientConfig(dir_, "ENT_CODIGO=7\r\n36=127.0.0.1/" + std::to_string(silent.port()) +
                                    ":/dados/backup.fdb\r\n");
  // envp only borrows pointers into these strings, so env must stay alive and unchanged until the
  // spawn.
  const std::vector<std::string> env = Settings(server_.password);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string program = std::string(CVB_BINARY_DIR) + "/CvBackup_upt";
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("/check"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Spawned directly because the test needs the pid while the program is still running.
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  // Once the question has begun (the server has the connection), SIGTERM.
  const auto start = std::chrono::steady_clock::now();
  // The loop ends on received data or after 10 s; the check below tells which. It is not fatal, so
  // the child is still signalled and reaped.
  while (silent.Received().empty() &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(silent.Received().empty());
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  const auto signalled = std::chrono::steady_clock::now();
  int status = 0;
  pid_t done = 0;
  // With WNOHANG, waitpid gives 0 while the child runs, so done stays 0 only when the 10 s run
  // out.
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() - signalled < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (done == 0) {
    ADD_FAILURE() << "/check still runs 10 s after SIGTERM";
    // SIGKILL cannot be caught, so the blocking wait that follows returns and leaves no zombie.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return;
  }
  // Expects a normal exit with code 143 (128 + 15). A process killed by the signal itself would
  // fail WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
}

}  // namespace
}  // namespace cvb
