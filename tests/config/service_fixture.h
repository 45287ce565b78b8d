#pragma once

#include <memory>
#include <string>

#include "log/stub_clock.h"
#include "service/UMain.h"
#include "sim/fakes.h"

namespace cvb::testing_service {

// The service object over fakes, with a clock that stands at 05/03/2024
// 14:07:09 and the given settings and executable folder.
struct ServiceOverFakes {
  explicit ServiceOverFakes(const Settings& settings, const std::string& exe_dir = "/nonexistent/")
      : folders(clock) {
    Platform p;
    p.clock = &clock;
    p.event_log = &event_log;
    p.codec = &codec;
    p.regional = &regional;
    p.processes = &system;
    p.services = &system;
    p.folders = &folders;
    p.exe_dir = exe_dir;
    p.path_separator = "/";
    p.settings = settings;
    loop = std::make_unique<MainLoop>(clock, [](const std::string&) {});
    service = std::make_unique<TCorvaneSistemasBackup_upt>(p, *loop);
  }

  testing_clock::StubClock clock{testing_clock::At(2024, 3, 5, 14, 7, 9)};
  sim::FakeEventLog event_log;
  sim::FakeCodec codec;
  sim::FakeRegional regional;
  sim::FakeSystem system{clock};
  sim::FakeFolderWatcher folders;
  std::unique_ptr<MainLoop> loop;
  std::unique_ptr<TCorvaneSistemasBackup_upt> service;
};

}  // namespace cvb::testing_service
