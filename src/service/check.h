#pragma once

// The administrator's dry run (the CHECK switch): reads the settings and the
// client configuration file exactly as a start does and asks every part the
// service would ask, printing one `Name: value` line per item.  It takes the
// platform and the configuration alone: no service object, no timer, no
// thread, nothing written to the activity log and nothing changed.

#include <iosfwd>
#include <string>

#include "config/client_config.h"
#include "service/platform.h"

namespace cvb {

// Runs the whole dry run with the settings already loaded into `platform`.
// Returns the exit status: 0 when every part could be read and asked, 1
// otherwise (the reason on `err` when the configuration file cannot be read).
int RunCheck(const Platform& platform, const std::string& settings_source, std::ostream& out,
             std::ostream& err);

// The sections of the dry run.  Each prints its lines and returns false when
// its part failed.
bool CheckProcesses(const Platform& platform, std::ostream& out);
bool CheckFolders(const Platform& platform, const ClientConfig& config, std::ostream& out);
bool CheckBackupDatabase(const Platform& platform, const ClientConfig& config, std::ostream& out);
bool CheckCentralDatabase(const Platform& platform, const ClientConfig& config, std::ostream& out);

}  // namespace cvb
