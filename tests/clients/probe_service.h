#pragma once

// A service object whose backup database is the Firebird client a test hands
// in; everything else is the fake platform on the still clock (the probe
// never waits; the log needs a date).

#include <string>

#include "harness/service_on_fakes.h"

namespace cvb::test {

class ProbeService : public ServiceOn<test::StillClock> {
 public:
  ProbeService(FirebirdClient* firebird, const std::string& patch_bd_backup,
               const std::string& user, const std::string& password) {
    platform_.firebird = firebird;
    platform_.settings.Usuario_BD_Backup = user;
    platform_.settings.Senha_BD_Backup = password;
    MakeService();
    ClientConfig config;
    config.Patch_BD_Backup = patch_bd_backup;
    svc_->PublishConfig(config);
  }

  TCorvaneSistemasBackup_upt& svc() { return *svc_; }

  // The activity log's lines written under `operation`.
  int LogLines(const std::string& operation) const {
    const auto lines = ServiceOn::LogLines({operation});
    return static_cast<int>(lines.size());
  }
};

}  // namespace cvb::test
