#include "host/service_recovery_win.h"

#include <stdexcept>
#include <string>

#include "base/wide_win.h"

namespace cvb {

namespace {

void Change(SC_HANDLE service, DWORD level, void* info, const char* what) {
  if (!ChangeServiceConfig2W(service, level, info)) {
    throw std::runtime_error(std::string("The service's ") + what +
                             " cannot be set: " + WindowsErrorText(GetLastError()));
  }
}

}  // namespace

std::vector<SC_ACTION> RestartActions() {
  SC_ACTION restart{};
  restart.Type = SC_ACTION_RESTART;
  restart.Delay = kRestartDelayMs;
  return {restart, restart, restart};
}

void SetServiceRecovery(SC_HANDLE service) {
  std::wstring description = Widen(kServiceDescription);
  SERVICE_DESCRIPTIONW text{};
  text.lpDescription = description.data();
  Change(service, SERVICE_CONFIG_DESCRIPTION, &text, "description");

  std::vector<SC_ACTION> actions = RestartActions();
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = kFailureResetSeconds;
  failure.lpRebootMsg = nullptr;  // left as it is
  failure.lpCommand = nullptr;    // left as it is
  failure.cActions = static_cast<DWORD>(actions.size());
  failure.lpsaActions = actions.data();
  Change(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure, "recovery (failure actions)");

  // A stop with an exit code (a start that failed) counts as a failure too,
  // not only a process that ended without reporting stopped.
  // A service manager that does not know the setting at all (Wine's; every
  // Windows since Vista has it) answers ERROR_INVALID_LEVEL: there the
  // failure actions above are all there is.
  SERVICE_FAILURE_ACTIONS_FLAG flag{};
  flag.fFailureActionsOnNonCrashFailures = TRUE;
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag) &&
      GetLastError() != ERROR_INVALID_LEVEL) {
    throw std::runtime_error("The service's recovery of non-crash failures cannot be set: " +
                             WindowsErrorText(GetLastError()));
  }
}

}  // namespace cvb
