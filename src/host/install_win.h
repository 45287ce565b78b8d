#pragma once

#include <stdexcept>
#include <string>

namespace cvb {

// What /install and /uninstall report when the service control manager
// cannot be opened, with the system's `error` code.
std::string ServiceManagerUnavailableText(unsigned long error);

// The registered program path: the executable's full path, in double quotes
// when it holds a blank.
std::string QuotedProgramPath(const std::string& path);

// The security of the settings folder that /install creates, in SDDL.
std::string SettingsFolderSddl();

// Creates `folder` with that security.  One that exists is kept when nobody
// but SYSTEM, Administrators and TrustedInstaller can change it; otherwise
// raises std::runtime_error with the command that mends it.
void CreateSettingsFolder(const std::string& folder);

}  // namespace cvb
