#pragma once

#include <stdexcept>
#include <string>

namespace cvb {

// The service control manager itself cannot be opened (no administrator
// rights, say): not a failure of installing the service, so the host
// reports it as it stands, without the install or uninstall sentence.
class ServiceManagerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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
