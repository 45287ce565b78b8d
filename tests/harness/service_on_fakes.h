#pragma once

// The service object on the fake platform: ServiceOnFakes on the simulated
// clock (timelines), ServiceOn<test::StillClock> where nothing waits.  The
// fresh folder is both the executable's folder (the activity log) and the
// program-files folder, which holds a client configuration file.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/main_loop.h"
#include "harness/client_config_sample.h"
#include "harness/fake_platform.h"
#include "harness/sim_clock.h"
#include "harness/still_clock.h"
#include "service/UMain.h"

namespace cvb::test {

template <class ClockT>
class ServiceOn : public FakePlatform<ClockT> {
 public:
  template <class... ClockArgs>
  explicit ServiceOn(ClockArgs&&... clock_args)
      : FakePlatform<ClockT>(std::forward<ClockArgs>(clock_args)...) {
    WriteClientConfig(this->dir_,
                      "ENT_CODIGO=7\r\nIP_HTTP=cliente7\r\n36=127.0.0.1:/dados/backup.fdb\r\n"
                      "REPOSITORIO=" +
                          (this->dir_ / "repo").string() + "\r\n");
    MakeService();
  }

  ~ServiceOn() {
    // Unwinds the threads on the clock (the nightly thread, a loop) before
    // the objects they use go.
    if constexpr (requires(ClockT & c) { c.Shutdown(); }) this->clock_.Shutdown();
    svc_.reset();
    loop_.reset();
  }

  // Builds the service object anew from platform_ (after a test changed it).
  void MakeService() {
    svc_.reset();
    loop_ = std::make_unique<MainLoop>(
        this->clock_, [this](const std::string& m) { this->events_.Error(kExecutableName, m); });
    svc_ = std::make_unique<TCorvaneSistemasBackup_upt>(this->platform_, *loop_);
  }

  // Builds the service object anew with these settings.
  void UseSettings(const Settings& settings) {
    this->platform_.settings = settings;
    MakeService();
  }

  // Runs the start handler as the service thread does (the main loop is not
  // run: its timers stay quiet).
  void StartService(bool started = true) {
    bool flag = started;
    svc_->ServiceStart(flag);
  }

  // The lines of the activity log written under the given operations, with
  // their time of day.
  std::vector<LogLine> LogLines(const std::vector<std::string>& operations) const {
    std::vector<LogLine> out;
    for (LogLine& line : ParseLog(this->LogText(), WithTime::kYes)) {
      if (std::find(operations.begin(), operations.end(), line.op) != operations.end()) {
        out.push_back(std::move(line));
      }
    }
    return out;
  }

  std::unique_ptr<MainLoop> loop_;
  std::unique_ptr<TCorvaneSistemasBackup_upt> svc_;
};

using ServiceOnFakes = ServiceOn<test::SimClock>;

}  // namespace cvb::test
