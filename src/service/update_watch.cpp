#include "service/update_watch.h"

#include <exception>

#include "base/main_loop.h"
#include "control/process_control.h"
#include "log/operation_names.h"
#include "service/status_board.h"

namespace cvb {

namespace {
constexpr const char* kWaitingMessage =
    "Aguardando término de tarefa antes parar serviço do CvBackup";
constexpr const char* kStartingMessage = "Iniciando serviço do CvBackup";
constexpr const char* kGoneMessage =
    "Processo do CvBackup não está em execução, fim da espera por término de tarefa";

// Pause before every question to the backup database while a change waits.
constexpr Millis kTaskWaitPause{60000};
// Watchdog intervals after a change that stopped or started the service.
constexpr Millis kAfterStopInterval{60000};
constexpr Millis kAfterStartInterval{180000};

// Points `monitor` at `folder` and starts it; the failure's text, or empty.
std::string StartMonitor(TRxFolderMonitor& monitor, const std::string& folder) {
  try {
    monitor.SetFolderName(folder);
    monitor.SetActive(true);
    return {};
  } catch (const ClockShutdown&) {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown failure while starting the watch of \"" + folder + "\"";
  }
}

WatchedFolderStatus FolderStatus(const char* role, const TRxFolderMonitor& monitor) {
  WatchedFolderStatus f;
  f.role = role;
  f.path = monitor.FolderName();
  f.watches = monitor.Watches();
  f.watched = monitor.Active() && f.watches > 0;
  return f;
}

}  // namespace

UpdateWatch::UpdateWatch(UpdateWatchHost& host, MainLoop& loop, FolderWatcher& folders,
                         StatusBoard& status, std::function<void()> on_change)
    : host_(host),
      clock_(loop.clock()),
      status_(status),
      Folder_EXE(loop, folders, on_change,
                 [this](const std::string& m) { host_.ReportHandlerFailure(m); }),
      Folder_DB(loop, folders, on_change,
                [this](const std::string& m) { host_.ReportHandlerFailure(m); }) {}

std::string UpdateWatch::Watch(const std::string& exe_folder, const std::string& db_folder) {
  // A start-up step that comes after the stop (its tick was already due)
  // starts nothing again.
  if (stopped_.Raised()) return {};
  const std::string failure = StartMonitor(Folder_EXE, exe_folder);
  const std::string db_failure = StartMonitor(Folder_DB, db_folder);
  return failure.empty() ? db_failure : failure;
}

void UpdateWatch::Stop() {
  stopped_.Raise();
  Folder_EXE.SetActive(false);
  Folder_DB.SetActive(false);
}

std::vector<WatchedFolderStatus> UpdateWatch::Folders() const {
  return {FolderStatus("executáveis", Folder_EXE), FolderStatus("scripts", Folder_DB)};
}

// A running backup service is stopped once no backup task is in progress,
// asking after every pause; an absent one is started at once.  Either way
// the watchdog takes the interval of the branch taken and is enabled.
//
// While the backup database says a task runs, the wait looks at the backup
// process again after every question, as the first look did: a backup
// process that died in a task (a crash, a power cut) leaves the task's flag
// set in its database, which only the backup service clears, so the flag
// alone would hold the main thread, and with it the watchdog, for good.  A process found gone ends
// the wait with a line saying so; the stop and the watchdog's arming follow as after any wait, and
// the watchdog starts the service.
void UpdateWatch::OnChange() {
  status_.ChangeSeen();
  // What came of the change, for the status: a failure unless set below.
  ChangeOutcome outcome = ChangeOutcome::kFailed;
  StatusScope handled([&] { status_.ChangeHandled(outcome); });
  if (host_.IsRunningProcess(image::kBackupLower)) {
    {
      status_.TaskWaitBegan(TaskWaiter::kFolderChange);
      StatusScope wait_ended([this] { status_.TaskWaitEnded(); });
      for (;;) {
        clock_.Sleep(kTaskWaitPause);
        host_.SetLOG(operation::kFolderChange, kWaitingMessage);
        if (!host_.BackupTaskRunning()) break;
        if (!host_.IsRunningProcess(image::kBackupLower)) {
          host_.SetLOG(operation::kFolderChange, kGoneMessage);
          break;
        }
      }
    }
    host_.StopBackup();
    outcome = ChangeOutcome::kBackupStopped;
    host_.ArmWatchdog(kAfterStopInterval);
  } else {
    host_.StartBackup();
    outcome = ChangeOutcome::kBackupStarted;
    host_.SetLOG(operation::kFolderChange, kStartingMessage);
    host_.ArmWatchdog(kAfterStartInterval);
  }
}

}  // namespace cvb
