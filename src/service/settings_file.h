#pragma once

#include <string>

#include "service/settings.h"

namespace cvb {

struct LoadedSettings {
  Settings settings;
  std::string source;  // the settings file's path, or "(defaults)" when there is none
};

// Loads the settings file named by CVBACKUP_UPT_SETTINGS (default
// /etc/cvbackup_upt/CvBackup_upt.conf); a missing file means every default.
// Raises std::runtime_error naming the file, the line and what is wrong, or
// refusing a file that holds a password and is readable by group or others.
LoadedSettings LoadSettings();

}  // namespace cvb
