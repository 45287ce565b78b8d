#pragma once

// The service object on the simulated clock with fake processes, service
// control and backup database, for the tests of the restart-request poll.
// The central database is the fake one, or any other MySqlClient a test puts
// in platform_.mysql (the integration tests hand in the real one).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "control/process_control.h"
#include "harness/service_on_fakes.h"

namespace cvb::test {

inline constexpr const char* kCentralAddress = "10.20.30.40";
inline constexpr const char* kBackupImage = "CvBackup.exe";
inline constexpr const char* kRestartLine = "Loop de Tentaiva de reinicialização do CvBackup.";

class RestartRequestsFixture : public ::testing::Test, public ServiceOnFakes {
 protected:
  RestartRequestsFixture() {
    system_.AddService(kBackupService, kBackupImage);
    system_.StartProcess(kBackupImage);
    platform_.settings.Servidor_BD_MySql = kCentralAddress;
    platform_.settings.Usuario_BD_MySql = "cvb";
    platform_.settings.Senha_BD_MySql = "segredo";
    platform_.settings.Senha_BD_Backup = "masterkey";
  }

  // Creates the service object with this installation's configuration; its
  // central database connection comes from platform_.mysql.
  void MakeService(std::int32_t entity = 77, const std::string& server = "srv'01") {
    ServiceOnFakes::MakeService();
    // Only the request poll takes part in these tests.
    svc_->StartUpTimer().SetEnabled(false);
    ClientConfig config;
    config.Entidade_ID = entity;
    config.Entidade_HTTP = server;
    config.Patch_BD_Backup = "srvbackup/3050:/dados/BACKUP.FDB";
    svc_->PublishConfig(config);
  }

  void SetUp() override { MakeService(); }

  // One tick, on the test thread: its sleeps pass in simulated time.
  void Tick() { svc_->Timer_Verifica_Sol_Reinicar_BKPTimer(); }

  // Runs the main loop on its own thread with the poll timer enabled.
  void StartPolling() {
    svc_->Requests().Enable();
    StartClockThread(clock_, [this] { loop_->Run(); });
  }

  // The lines of the activity log, without their CR LF; a last line without
  // one is marked.
  std::vector<std::string> LogLines() const {
    std::string rest;
    std::vector<std::string> lines = SplitLogText(LogText(), &rest);
    if (!rest.empty()) lines.push_back(rest + "<no line end>");
    return lines;
  }

  // A line as the log writes it on 5 March 2024 at `time`.
  static std::string Line(const std::string& operation, const std::string& time,
                          const std::string& message) {
    return operation + "-05/03/2024 - " + time + " <<" + message + ">>";
  }

  static std::int64_t Ms(MonoTime t) { return t.time_since_epoch().count(); }

  std::vector<std::string> CommandsAt() const {
    std::vector<std::string> out;
    for (const auto& c : system_.Commands()) {
      out.push_back(c.action + " " + c.service + "@" + std::to_string(Ms(c.at)));
    }
    return out;
  }

  std::vector<std::int64_t> ProbesAt() const {
    std::vector<std::int64_t> out;
    for (MonoTime t : firebird_.Calls()) out.push_back(Ms(t));
    return out;
  }
};

}  // namespace cvb::test
