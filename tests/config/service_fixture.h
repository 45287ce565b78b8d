#pragma once

// Forwards to the one service-on-fakes fixture, on the still clock.

#include <string>

#include "sim/service_on_fakes.h"

namespace cvb::testing_service {

// The service object on the fake platform with a clock that stands at
// 05/03/2024 14:07:09 and the given settings (and executable folder).
struct ServiceOverFakes : test::ServiceOn<sim::StillClock> {
  explicit ServiceOverFakes(const Settings& settings, const std::string& exe_dir = {}) {
    if (!exe_dir.empty()) platform_.exe_dir = exe_dir;
    UseSettings(settings);
    service = svc_.get();
  }
  TCorvaneSistemasBackup_upt* service = nullptr;
};

}  // namespace cvb::testing_service
