// The folder-change handler of the update watch and the backup watchdog.

#include "control/process_control.h"
#include "log/operation_names.h"
#include "service/UMain.h"

namespace cvb {

namespace {
constexpr const char* kWaitingMessage =
    "Aguardando término de tarefa antes parar serviço do CvBackup";
constexpr const char* kStartingMessage = "Iniciando serviço do CvBackup";

// Pause before every question to the backup database while a change waits.
constexpr Millis kTaskWaitPause{60000};
// Watchdog intervals after a change that stopped or started the service.
constexpr Millis kAfterStopInterval{60000};
constexpr Millis kAfterStartInterval{180000};
}  // namespace

// Something changed in one of the watched folders.  A running backup service
// is stopped once no backup task is in progress, asking after every pause; an
// absent one is started at once.  Either way the watchdog takes the interval
// of the branch taken and is enabled.
void TCorvaneSistemasBackup_upt::Folder_EXEChange() {
  Status().ChangeSeen();
  // What came of the change, for the status: a failure unless set below.
  ChangeOutcome outcome = ChangeOutcome::kFailed;
  StatusScope handled([&] { Status().ChangeHandled(outcome); });
  if (IsRunningProcess(image::kBackupLower)) {
    {
      Status().TaskWaitBegan(TaskWaiter::kFolderChange);
      StatusScope wait_ended([this] { Status().TaskWaitEnded(); });
      do {
        platform().clock->Sleep(kTaskWaitPause);
        SetLOG(operation::kFolderChange, kWaitingMessage);
      } while (GetBKPemAndamento());
    }
    RunServiceCommand(action::kStop, kBackupService);
    outcome = ChangeOutcome::kBackupStopped;
    Timer_VerificaSrvBackup.SetInterval(kAfterStopInterval);
  } else {
    RunServiceCommand(action::kStart, kBackupService);
    outcome = ChangeOutcome::kBackupStarted;
    SetLOG(operation::kFolderChange, kStartingMessage);
    Timer_VerificaSrvBackup.SetInterval(kAfterStartInterval);
  }
  Timer_VerificaSrvBackup.SetEnabled(true);
}

// Starts the backup service whenever its process is absent.  Leaves the
// watchdog's interval and enabled flag alone.
void TCorvaneSistemasBackup_upt::Timer_VerificaSrvBackupTimer() {
  if (IsRunningProcess(image::kBackup)) return;
  RunServiceCommand(action::kStart, kBackupService);
  Status().WatchdogStarted();
  SetLOG(operation::kWatchdog, kStartingMessage);
}

}  // namespace cvb
