#pragma once

// The update watch: the two folder monitors (the executables' folder and the
// scripts' folder) and what a change in either sets off: the backup service
// is stopped once no backup task runs, or started when it is absent.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/stop_flag.h"
#include "clients/folder_monitor.h"
#include "service/backup_service_host.h"
#include "service/service_status.h"

namespace cvb {

class MainLoop;
class FolderWatcher;
class StatusBoard;

// What the update watch needs from the service it runs in, besides the
// backup service.
class UpdateWatchHost : public BackupServiceHost {
 public:
  // Is a backup task running in the backup database?
  virtual bool BackupTaskRunning() = 0;
  // The watchdog takes `interval` and is enabled.
  virtual void ArmWatchdog(Millis interval) = 0;
  // A failure that escaped the change handler, reported as a timer handler's.
  virtual void ReportHandlerFailure(const std::string& message) = 0;
};

class UpdateWatch {
 public:
  // Both monitors call `on_change` on the main thread, which is to call
  // OnChange().
  UpdateWatch(UpdateWatchHost& host, MainLoop& loop, FolderWatcher& folders, StatusBoard& status,
              std::function<void()> on_change);

  // Points both monitors at these folders and starts them; the first
  // failure's text, or empty.  A refused watch does not keep the other
  // folder from being watched; what already runs is left as it is.
  std::string Watch(const std::string& exe_folder, const std::string& db_folder);
  // Something changed in a watched folder (main thread).
  void OnChange();
  // Ends both watches (the service stops).  Their threads end by themselves;
  // the monitors wait for them when they are destroyed.
  void Stop();

  // The two watched folders, for the status.
  std::vector<WatchedFolderStatus> Folders() const;
  const TRxFolderMonitor& ExeMonitor() const { return Folder_EXE; }
  const TRxFolderMonitor& DbMonitor() const { return Folder_DB; }

 private:
  UpdateWatchHost& host_;
  Clock& clock_;
  StatusBoard& status_;
  StopFlag stopped_{clock_};
  TRxFolderMonitor Folder_EXE;
  TRxFolderMonitor Folder_DB;
};

}  // namespace cvb
