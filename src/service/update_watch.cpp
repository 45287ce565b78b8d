// The start-up step, the folder-change handler and the backup watchdog.

#include "control/process_control.h"
#include "service/UMain.h"

namespace cvb {

namespace {
constexpr const char* kChangeOperation = "FolderMonitorChange";
constexpr const char* kWatchdogOperation = "Timer_VerificaSrvBackupTimer";
constexpr const char* kWaitingMessage =
    "Aguardando término de tarefa antes parar serviço do CvBackup";
constexpr const char* kStartingMessage = "Iniciando serviço do CvBackup";

// Pause before every question to the backup database while a change waits.
constexpr Millis kTaskWaitPause{60000};
// Watchdog intervals after a change that stopped or started the service.
constexpr Millis kAfterStopInterval{60000};
constexpr Millis kAfterStartInterval{180000};
}  // namespace

// Points both monitors at the configured folders and starts them, then starts
// the restart-request poll.  A refused watch raises out of here: the step is
// then left with Timer_Iniciar enabled and runs again at its next tick,
// redoing only what is missing.
void TCorvaneSistemasBackup_upt::Timer_IniciarTimer() {
  const ClientConfig config = Config();
  Folder_EXE.SetFolderName(config.Str_Caminho_Pasta_Monitorar_EXE);
  Folder_EXE.SetActive(true);
  Folder_DB.SetFolderName(config.Str_Caminho_Pasta_Monitorar_DB);
  Folder_DB.SetActive(true);
  Timer_Verifica_Sol_Reinicar_BKP.SetEnabled(true);
  Timer_Iniciar.SetEnabled(false);
}

// Something changed in one of the watched folders.  A running backup service
// is stopped once no backup task is in progress, asking after every pause; an
// absent one is started at once.  Either way the watchdog takes the interval
// of the branch taken and is enabled.
void TCorvaneSistemasBackup_upt::Folder_EXEChange() {
  if (IsRunningProcess(image::kBackupLower)) {
    do {
      platform().clock->Sleep(kTaskWaitPause);
      SetLOG(kChangeOperation, kWaitingMessage);
    } while (GetBKPemAndamento());
    RunServiceCommand(action::kStop, kBackupService);
    Timer_VerificaSrvBackup.SetInterval(kAfterStopInterval);
  } else {
    RunServiceCommand(action::kStart, kBackupService);
    SetLOG(kChangeOperation, kStartingMessage);
    Timer_VerificaSrvBackup.SetInterval(kAfterStartInterval);
  }
  Timer_VerificaSrvBackup.SetEnabled(true);
}

// Starts the backup service whenever its process is absent.  Leaves the
// watchdog's interval and enabled flag alone.
void TCorvaneSistemasBackup_upt::Timer_VerificaSrvBackupTimer() {
  if (IsRunningProcess(image::kBackup)) return;
  RunServiceCommand(action::kStart, kBackupService);
  SetLOG(kWatchdogOperation, kStartingMessage);
}

}  // namespace cvb
