#pragma once

#include <functional>
#include <string>

namespace cvb {

// How the host shows the result of /install and /uninstall (a message box on
// Windows, with a copy on the console; stdout and stderr on Linux).
enum class MessageKind { kInformation, kError };
using ShowMessage = std::function<void(MessageKind kind, const std::string& text)>;

// Runs `action` (install or uninstall, raising std::runtime_error with the
// system's text on failure) and shows its sentence: the success sentence
// unless `silent`, the failure sentence always.  Returns the exit status.
int RunInstallSwitch(bool install, bool silent, const std::function<void()>& action,
                     const ShowMessage& show);

}  // namespace cvb
