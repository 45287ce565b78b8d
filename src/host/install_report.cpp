/*
 * Turns the outcome of an install or uninstall action into a shown message and an exit status of 0
 * or 1.
 */
#include "host/install_report.h"

#include <exception>

#include "host/install_messages.h"

namespace cvb {

int RunInstallSwitch(bool install, bool silent, const std::function<void()>& action,
                     const ShowMessage& show) {
  try {
    action();
  } catch (const ServiceManagerUnavailable& e) {
    // Caught ahead of its base std::exception, whose handler would add a failure sentence.
    show(MessageKind::kError, e.what());
    return 1;
  } catch (const std::exception& e) {
    show(MessageKind::kError,
         install ? InstallFailureText(e.what()) : UninstallFailureText(e.what()));
    return 1;
  }
  if (!silent) {
    show(MessageKind::kInformation, install ? InstallSuccessText() : UninstallSuccessText());
  }
  return 0;
}

}  // namespace cvb
