#pragma once

// The service object on the simulated clock and the fakes of every platform
// interface, with a temporary folder that is both the executable's folder (the
// activity log) and the program-files folder (the client configuration file).

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/main_loop.h"
#include "service/UMain.h"
#include "service/platform.h"
#include "sim/fakes.h"
#include "sim/sim_clock.h"

namespace cvb::test {

// A line of the activity log: operation, time of day and message.
struct LogLine {
  std::string operation;
  std::string time;
  std::string message;
  bool operator==(const LogLine&) const = default;
  friend void PrintTo(const LogLine& l, std::ostream* os) {
    *os << l.operation << "-" << l.time << " <<" << l.message << ">>";
  }
};

// The service-control tool of the fakes, which can be told to fail.
class FailingTool : public ServiceControl {
 public:
  explicit FailingTool(ServiceControl& inner) : inner_(inner) {}
  // The next `n` commands raise instead of reaching the tool.
  void FailNext(int n) { failures_ = n; }
  void Run(const std::string& action, const std::string& service) override {
    if (failures_.fetch_sub(1) > 0) throw std::runtime_error("service-control tool failed");
    inner_.Run(action, service);
  }

 private:
  ServiceControl& inner_;
  std::atomic<int> failures_{0};
};

class ServiceOnFakes {
 public:
  ServiceOnFakes() : system_(clock_), folders_(clock_), firebird_(clock_), tool_(system_) {
    std::random_device random;
    do {
      dir_ = std::filesystem::temp_directory_path() /
             ("cvb_service_" + std::to_string(random()) + std::to_string(random()));
    } while (!std::filesystem::create_directory(dir_));
    const std::filesystem::path ini = dir_ / "Corvane" / "ServidorApl" / "CVNCliente.ini";
    std::filesystem::create_directories(ini.parent_path());
    std::ofstream(ini, std::ios::binary)
        << "ENT_CODIGO=7\r\nIP_HTTP=cliente7\r\n36=127.0.0.1:/dados/backup.fdb\r\n"
        << "REPOSITORIO=" << (dir_ / "repo").string() << "\r\n";

    platform_.clock = &clock_;
    platform_.event_log = &events_;
    platform_.codec = &codec_;
    platform_.regional = &regional_;
    platform_.processes = &system_;
    platform_.services = &tool_;
    platform_.folders = &folders_;
    platform_.firebird = &firebird_;
    platform_.mysql = &mysql_;
    platform_.exe_dir = (dir_ / "").string();
    platform_.path_separator = "/";
    platform_.settings.ProgramFilesDir = dir_.string();
    loop_ = std::make_unique<MainLoop>(
        clock_, [this](const std::string& m) { events_.Error(kExecutableName, m); });
    svc_ = std::make_unique<TCorvaneSistemasBackup_upt>(platform_, *loop_);
  }

  ~ServiceOnFakes() {
    // Unwinds the nightly thread before the objects it uses go.
    clock_.Shutdown();
    svc_.reset();
    loop_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs the start handler as the service thread does (the main loop is not
  // run: its timers stay quiet).
  void StartService(bool started = true) {
    bool flag = started;
    svc_->ServiceStart(flag);
  }

  std::filesystem::path LogPath() const { return dir_ / "LOG_CvBackup_upt.txt"; }

  // The lines of the activity log written under the given operations.
  std::vector<LogLine> LogLines(const std::vector<std::string>& operations) const {
    std::vector<LogLine> out;
    std::ifstream in(LogPath(), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // operation-date - time <<message>>
      const std::size_t dash = line.find('-');
      const std::size_t open = line.find(" <<");
      if (dash == std::string::npos || open == std::string::npos || !line.ends_with(">>")) continue;
      const std::string operation = line.substr(0, dash);
      if (std::find(operations.begin(), operations.end(), operation) == operations.end()) continue;
      const std::size_t time = line.rfind(" - ", open);
      out.push_back({operation, line.substr(time + 3, open - time - 3),
                     line.substr(open + 3, line.size() - open - 5)});
    }
    return out;
  }

  sim::SimClock clock_;
  sim::FakeEventLog events_;
  sim::FakeCodec codec_;
  sim::FakeRegional regional_;
  sim::FakeSystem system_;
  sim::FakeFolderWatcher folders_;
  sim::FakeFirebird firebird_;
  sim::FakeMySql mysql_;
  FailingTool tool_;
  std::filesystem::path dir_;
  Platform platform_;
  std::unique_ptr<MainLoop> loop_;
  std::unique_ptr<TCorvaneSistemasBackup_upt> svc_;
};

}  // namespace cvb::test
