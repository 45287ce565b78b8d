#pragma once

// The service object on the simulated clock with fake processes, service
// control and backup database, for the tests of the restart-request poll.
// The central database is a FakeMySql, or any other MySqlClient (the
// integration tests hand in the real one).

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/main_loop.h"
#include "control/process_control.h"
#include "service/UMain.h"
#include "sim/fakes.h"
#include "sim/sim_clock.h"

namespace cvb::test {

inline constexpr const char* kCentralAddress = "10.20.30.40";
inline constexpr const char* kBackupImage = "CvBackup.exe";
inline constexpr const char* kRestartLine = "Loop de Tentaiva de reinicialização do CvBackup.";

// Service control that can be made to fail, in front of the fake system.
class FlakyServiceControl : public ServiceControl {
 public:
  explicit FlakyServiceControl(ServiceControl& inner) : inner_(inner) {}
  // Makes every command with this action raise `message` (empty: none fails).
  void FailAction(const std::string& action, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_action_ = action;
    fail_message_ = message;
  }
  void Run(const std::string& action, const std::string& service) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!fail_message_.empty() && action == fail_action_) {
        throw std::runtime_error(fail_message_);
      }
    }
    inner_.Run(action, service);
  }

 private:
  ServiceControl& inner_;
  std::mutex mutex_;
  std::string fail_action_;
  std::string fail_message_;
};

class RestartRequestsFixture : public ::testing::Test {
 protected:
  RestartRequestsFixture()
      : dir_(std::filesystem::temp_directory_path() /
             ("cvb_requests_" + TestName() + "_" + std::to_string(std::random_device{}()))) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    system_.AddService(kBackupService, kBackupImage);
    system_.StartProcess(kBackupImage);

    platform_.clock = &clock_;
    platform_.event_log = &event_log_;
    platform_.codec = &codec_;
    platform_.regional = &regional_;
    platform_.processes = &system_;
    platform_.services = &services_;
    platform_.folders = &folders_;
    platform_.firebird = &firebird_;
    platform_.mysql = &db_;
    platform_.exe_dir = dir_.string() + "/";
    platform_.settings.Servidor_BD_MySql = kCentralAddress;
    platform_.settings.Usuario_BD_MySql = "cvb";
    platform_.settings.Senha_BD_MySql = "segredo";
    platform_.settings.Senha_BD_Backup = "masterkey";
  }

  ~RestartRequestsFixture() override {
    clock_.Shutdown();
    svc_.reset();
    loop_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Creates the service object with this installation's configuration; its
  // central database connection comes from platform_.mysql.
  void MakeService(std::int32_t entity = 77, const std::string& server = "srv'01") {
    svc_.reset();
    loop_ = std::make_unique<MainLoop>(
        clock_, [this](const std::string& m) { event_log_.Error(kExecutableName, m); });
    svc_ = std::make_unique<TCorvaneSistemasBackup_upt>(platform_, *loop_);
    // Only the request poll takes part in these tests.
    svc_->Timer_Iniciar.SetEnabled(false);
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
    svc_->Timer_Verifica_Sol_Reinicar_BKP.SetEnabled(true);
    StartClockThread(clock_, [this] { loop_->Run(); });
  }

  std::string LogPath() const { return (dir_ / "LOG_CvBackup_upt.txt").string(); }

  // The lines of the activity log, without their CR LF.
  std::vector<std::string> LogLines() const {
    std::ifstream in(LogPath(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start) + "<no line end>");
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

  static std::string TestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    return name;
  }

  // Declared first: destroyed last, after every thread that waits on it.
  sim::SimClock clock_;
  std::filesystem::path dir_;
  sim::FakeEventLog event_log_;
  sim::FakeCodec codec_;
  sim::FakeRegional regional_;
  sim::FakeSystem system_{clock_};
  FlakyServiceControl services_{system_};
  sim::FakeFolderWatcher folders_{clock_};
  sim::FakeFirebird firebird_{clock_};
  sim::FakeMySql db_;
  Platform platform_;
  std::unique_ptr<MainLoop> loop_;
  std::unique_ptr<TCorvaneSistemasBackup_upt> svc_;
};

}  // namespace cvb::test
