#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace cvb {

// How the host shows the result of /install and /uninstall (a message box on
// Windows, with a copy on the console; stdout and stderr on Linux).
enum class MessageKind { kInformation, kError };
using ShowMessage = std::function<void(MessageKind kind, const std::string& text)>;

// The service manager itself cannot be reached (on Windows: the service
// control manager cannot be opened, without administrator rights say).  Not a
// failure of installing or uninstalling the service: no install or uninstall
// sentence is shown for it.
class ServiceManagerUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs `action` (install or uninstall, raising std::runtime_error with the
// system's text on failure) and shows its sentence: the success sentence
// unless `silent`, the failure sentence always.  ServiceManagerUnavailable is
// shown as it stands instead, as an error the program did not handle, also
// with `silent`.  Returns the exit status.
int RunInstallSwitch(bool install, bool silent, const std::function<void()>& action,
                     const ShowMessage& show);

}  // namespace cvb
