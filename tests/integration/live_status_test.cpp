// `CvBackup_upt /status` against the real running service: the wait for a
// backup task, a restart request carried out, the nightly restart's process
// ids, and a service that is not running.  Time is scaled as in the other
// scenarios; every check waits for what the status must come to show.

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "integration/scenario.h"

namespace cvb::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using StatusScenario = ServiceScenario;

bool Holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Asks until the answer holds `part`, within `limit`; the last answer.
std::string AskUntil(ServiceSandbox& box, bool json, const std::string& part,
                     std::chrono::milliseconds limit) {
  std::string out, err;
  WaitFor(
      [&] {
        const int code = box.AskStatus(json, out, err);
        EXPECT_EQ(code, 0) << err;
        return code != 0 || Holds(out, part);
      },
      limit);
  return out;
}

TEST_F(StatusScenario, ShowsTheWaitForTheBackupTask) {
  auto box = Start("status-wait");
  ASSERT_TRUE(box);
  std::string out, err;
  ASSERT_EQ(box->AskStatus(false, out, err), 0) << err;
  EXPECT_TRUE(Holds(out, "Aguardando término de tarefa: não\n")) << out;
  EXPECT_TRUE(Holds(out, "Processo CvBackup.exe: pid ")) << out;

  box->SetTaskRunning(true);
  DropFile(box->root(), box->ExeFolder(), "CvBackup.exe");
  // The first question comes a minute (of the service's time) after the change.
  ASSERT_TRUE(box->WaitForLog(2, box->Real(300000) + 10s));
  // The line comes before its question; the answer shows once it is in.
  out = AskUntil(*box, false, " - tarefa em andamento\n", box->Real(120000) + 10s);
  EXPECT_TRUE(Holds(out, "Aguardando término de tarefa: desde ")) << out;
  EXPECT_TRUE(Holds(out, " pergunta(s) ao banco do backup (mudança nas pastas)\n")) << out;
  EXPECT_FALSE(Holds(out, ", 0 pergunta(s)")) << out;
  EXPECT_TRUE(Holds(out, "Última mudança: ")) << out;
  ASSERT_EQ(box->AskStatus(true, out, err), 0) << err;
  EXPECT_TRUE(Holds(out, R"("task_wait":{"waiting":true,"for":"folder_change","since":")")) << out;
  EXPECT_EQ(box->ToolCommands(), std::vector<std::string>{}) << "no stop while the task runs";

  box->SetTaskRunning(false);
  out = AskUntil(*box, false, "serviço do CvBackup parado", box->Real(300000) + 10s);
  EXPECT_TRUE(Holds(out, "Aguardando término de tarefa: não\n")) << out;
}

TEST_F(StatusScenario, ShowsARestartRequestCarriedOut) {
  requests_->Add(kEntity, kServerName);
  auto box = Start("status-request", Options(kRestartScale));
  ASSERT_TRUE(box);
  ASSERT_TRUE(WaitFor([&] { return requests_->Count(kEntity, kServerName, true) == 1; },
                      box->Real(600000) + 10s))
      << testing::PrintToString(box->Log());
  // The request is marked before its pass has ended (on a busy machine the
  // pass goes on for a while): the status shows the pass's result once it has.
  const std::string out =
      AskUntil(*box, false, " - solicitação atendida; próxima ", box->Real(600000) + 10s);
  EXPECT_TRUE(Holds(out, "Solicitações de reinício: última ")) << out;
  EXPECT_TRUE(Holds(out, " - solicitação atendida; próxima ")) << out;
  EXPECT_TRUE(Holds(out, "atendidas desde o início: 1\n")) << out;
  const std::string json =
      AskUntil(*box, true, R"("result":"carried_out")", box->Real(600000) + 10s);
  EXPECT_TRUE(Holds(json, R"("result":"carried_out")")) << json;
  EXPECT_TRUE(Holds(json, R"("carried_out":1})")) << json;
  SettleRunning(*box, box->Real(60000) + 300ms);
}

// The process's wall clock starts at 23:59:55 (libfaketime), as in the
// acceptance scenario of the nightly restart.
TEST_F(StatusScenario, ShowsTheNightlyRestartsOldAndNewProcessIds) {
  if (!fs::exists(kFakeTimePreload))
    GTEST_SKIP() << "libfaketime is not installed (apt-get install faketime)";
  const SandboxOptions options = NearMidnightOptions();
  // A night may pass without a restart on a machine too busy to look within
  // the minute after midnight: another process, another night.
  for (int night = 1; night <= 3; ++night) {
    SCOPED_TRACE("night " + std::to_string(night));
    auto box = Start("status-nightly", options);
    ASSERT_TRUE(box);
    const pid_t old_server = *box->SiblingPid(ServiceSandbox::kServerService);
    std::string out, err;
    ASSERT_EQ(box->AskStatus(false, out, err), 0) << err;
    // Before midnight (a busy machine may take the five seconds to start and
    // answer; the restart itself is checked below).
    if (Holds(out, "Agora: 2024-03-14 ")) {
      EXPECT_TRUE(Holds(out,
                        "Reinício noturno do SrvApl: próximo 2024-03-15 00:00:00; último: "
                        "nenhum\n"))
          << out;
    }
    if (!box->WaitForLog(2, box->Real(60000) + 2s)) continue;
    ASSERT_TRUE(WaitFor(
        [&] {
          auto pid = box->SiblingPid(ServiceSandbox::kServerService);
          return pid && *pid != old_server;
        },
        box->Real(300000) + 10s));
    const auto new_server = *box->SiblingPid(ServiceSandbox::kServerService);
    out = AskUntil(*box, false,
                   "1 tentativa(s), pid " + std::to_string(old_server) + " -> " +
                       std::to_string(new_server) + "\n",
                   box->Real(120000) + 10s);
    EXPECT_TRUE(Holds(out,
                      "Reinício noturno do SrvApl: próximo 2024-03-16 00:00:00; último "
                      "2024-03-15 00:0"))
        << out;
    EXPECT_TRUE(Holds(out, "1 tentativa(s), pid " + std::to_string(old_server) + " -> " +
                               std::to_string(new_server) + "\n"))
        << out;
    return;
  }
  FAIL() << "no nightly restart in three nights";
}

TEST_F(StatusScenario, AStoppedServiceIsNotRunning) {
  auto box = Start("status-stopped");
  ASSERT_TRUE(box);
  std::string out, err;
  ASSERT_EQ(box->AskStatus(false, out, err), 0) << err;
  box->service().Signal(SIGTERM);
  ASSERT_TRUE(box->service().Wait(10s).has_value());
  EXPECT_EQ(box->AskStatus(false, out, err), 3);
  EXPECT_TRUE(Holds(err, "The service is not running")) << err;
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace cvb::test
