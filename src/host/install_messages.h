/*
 * Builds the result sentences of install and uninstall; the failure forms quote the display name
 * and then the system's own error text.
 */
#pragma once

#include <string>

#include "base/identity.h"

namespace cvb {

// The sentences install and uninstall report with.
inline std::string InstallSuccessText() { return "Service installed successfully"; }
inline std::string UninstallSuccessText() { return "Service uninstalled successfully"; }
// `system_text` goes in unescaped, and no line end is added.
inline std::string InstallFailureText(const std::string& system_text) {
  return std::string("Service \"") + kDisplayName + "\" failed to install with error: \"" +
         system_text + "\"";
}
inline std::string UninstallFailureText(const std::string& system_text) {
  return std::string("Service \"") + kDisplayName + "\" failed to uninstall with error: \"" +
         system_text + "\"";
}

}  // namespace cvb
