#pragma once

#include <string>

#include "base/identity.h"
#include "config/settings.h"

namespace cvb {

struct LoadedSettings {
  Settings settings;
  std::string source;  // the settings file's path, or "(defaults)" when there is none
};

// The settings file used when kSettingsEnvironment is not set.
inline constexpr const char* kDefaultSettingsPath = "/etc/cvbackup_upt/CvBackup_upt.conf";

// Loads the settings file named by CVBACKUP_UPT_SETTINGS (default
// /etc/cvbackup_upt/CvBackup_upt.conf); a missing file means every default.
// Raises std::runtime_error naming the file, the line and what is wrong, or
// refusing a file that holds a password and is readable by group or others,
// a file not owned by the service's account (the effective uid) or writable
// by group or others, a folder of it owned by neither that account nor root or
// writable by group or others, and a symbolic link in the file's place.
LoadedSettings LoadSettings();

}  // namespace cvb
