#pragma once

// The service object and where its handlers live.  The names keep the
// Portuguese of the service's administrators and its activity log; a short
// glossary of the words a reader meets here and in the handlers:
//
//   Verifica_Sol_Reinicar   check restart requests ("Sol" = solicitação,
//                           request; "Reinicar" is "reiniciar" misspelt)
//   BKPemAndamento          backup in progress
//   Patch (Patch_BD_Backup) path (of the backup database)
//   Caminho_Pasta           folder path; Monitorar = to watch
//   Pasta                   folder
//   BD                      database (banco de dados); Servidor = server
//   Usuario, Senha          user, password
//   SrvApl                  the application server (servidor de aplicação)
//   Entidade                the client installation (entity) the service runs for
//   Tentaiva                attempt ("tentativa" misspelt in log lines)
//   Iniciar, Reiniciar      start, restart; Parando = stopping
//   Conexao                 connection
//   SetLOG                  write one line to the activity log

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/identity.h"
#include "base/main_loop.h"
#include "config/client_config.h"
#include "log/activity_log.h"
#include "nightly/nightly_restart.h"
#include "service/backup_probe.h"
#include "service/platform.h"
#include "service/restart_requests.h"
#include "service/service_status.h"
#include "service/status_board.h"
#include "service/update_watch.h"
#include "service/watchdog.h"

namespace cvb {

class FleetReportSource;
class TCorvaneSistemasBackup_upt;

// The report source that fills the report from the service's own notes and
// the sibling processes.  (state_report.cpp)
std::unique_ptr<FleetReportSource> MakeOwnReportSource(TCorvaneSistemasBackup_upt& service);

// The one service object of the process: the wiring of its components to
// the platform and the main loop.  It owns the configuration fields, the
// start-up timer and the components, and is each component's host:
//
//   component        host interface       file
//   UpdateWatch      UpdateWatchHost      service/update_watch.{h,cpp}
//   BackupWatchdog   WatchdogHost         service/watchdog.{h,cpp}
//   BackupProbe      BackupProbeHost      service/backup_probe.{h,cpp}
//   RestartRequests  RestartRequestsHost  service/restart_requests.{h,cpp},
//                                         its state report state_report.cpp
//   NightlyRestart   NightlyHost          nightly/nightly_restart.{h,cpp}, with
//                                         its thread
//
// The stop, with its order, is in service/service_stop.cpp.
//
// The handlers keep the names the administrators and the activity log know
// and forward to the components; they run on the main loop's thread.
class TCorvaneSistemasBackup_upt : private NightlyHost,
                                   private UpdateWatchHost,
                                   private WatchdogHost,
                                   private BackupProbeHost,
                                   private RestartRequestsHost {
 public:
  // Creates the components in their order; creating Timer_Iniciar arms it.
  TCorvaneSistemasBackup_upt(const Platform& platform, MainLoop& loop);
  // Ends and waits for the nightly thread; the folder monitors wait for
  // their watch threads (see ServiceStop).
  ~TCorvaneSistemasBackup_upt() override;
  TCorvaneSistemasBackup_upt(const TCorvaneSistemasBackup_upt&) = delete;
  TCorvaneSistemasBackup_upt& operator=(const TCorvaneSistemasBackup_upt&) = delete;

  // Start handler, on the service thread.  Raises when the client
  // configuration file cannot be read; the host then fails the start.
  // (UMain.cpp)
  void ServiceStart(bool& Started);
  // Stop handler, on the service thread, before the process ends; its steps
  // and their order are written at its definition.  Writes no activity-log
  // line.  (service_stop.cpp)
  void ServiceStop();

  // Client configuration file: its path and reading it into the
  // configuration fields.  (configuration.cpp)
  std::string GetIniServidor() const;
  void SetPathFolder();

  // Activity log: one line; raises LogError when the file cannot be written.
  // (UMain.cpp)
  void SetLOG(const std::string& Str_Nome_Janela, const std::string& Str_Mensagem) override;

  // Process and service control, over the platform's process list and
  // service-control tool.  (UMain.cpp)
  bool IsRunningProcess(const std::string& exeFileName) override;
  std::uint32_t GetPID(const std::string& ProcessName);
  void RunServiceCommand(const std::string& action, const std::string& service);

  // Backup-task probe: is a backup task running in the backup database?
  // (BackupProbe, which prepares the backup database's connection for each
  // question in its BuildConnection)
  bool GetBKPemAndamento() { return probe_.TaskRunning(); }

  // Handlers of the timers and folder monitors (main thread):
  // the start-up step (startup.cpp);
  void Timer_IniciarTimer();
  // the update watch's folder change and the backup watchdog;
  void Folder_EXEChange() { updates_.OnChange(); }
  void Timer_VerificaSrvBackupTimer() { watchdog_.Check(); }
  // the restart-request poll of the central database, which then reports
  // the installation's state when FleetReportTable names a table.
  void Timer_Verifica_Sol_Reinicar_BKPTimer() { requests_.Tick(); }

  // What the report says comes from `source` (not owned; it must outlive
  // the service object); null: from the service's status (StatusNow).
  // (state_report.cpp)
  void SetFleetReportSource(FleetReportSource* source);

  // Starts the nightly restart thread of the application server (once).
  // (service_stop.cpp)
  void SetRestartServerCvCliente();

  // The configuration fields, as a consistent snapshot: written once on the
  // service thread, read by the handlers on the main thread.
  ClientConfig Config() const override;
  bool ServiceStarted() const override { return ServiceStarted_.load(); }

  const Platform& platform() const { return platform_; }
  // Reports a failure that escaped a handler, as the host does.
  void ReportHandlerFailure(const std::string& message) override;
  // Sets the configuration fields at once (SetPathFolder, and the check switch).
  void PublishConfig(const ClientConfig& config);

  // The board the handlers report into, and the status as of now: the
  // board's report with the watched folders and the siblings' processes
  // added (looked up again when the last look is older than a few seconds,
  // so that a burst of questions does not walk the process table each time).
  // Any thread.
  StatusBoard& Status() { return status_; }
  ServiceStatus StatusNow();

  // The start-up step's timer and the components, each through its own
  // interface.
  Timer& StartUpTimer() { return Timer_Iniciar; }
  UpdateWatch& Updates() { return updates_; }
  BackupWatchdog& Watchdog() { return watchdog_; }
  BackupProbe& Probe() { return probe_; }
  RestartRequests& Requests() { return requests_; }

 private:
  // The hosts' calls the service answers from the platform.
  std::uint32_t AppServerPid() override;
  void StopAppServer() override;
  void StartAppServer() override;
  void RestartBegan(std::uint32_t old_pid) override { status_.NightlyBegan(old_pid); }
  void AttemptBegan(int attempt) override { status_.NightlyAttempt(attempt); }
  void RestartEnded(std::uint32_t new_pid) override { status_.NightlyEnded(new_pid); }
  bool BackupTaskRunning() override { return GetBKPemAndamento(); }
  void StopBackup() override;
  void StartBackup() override;
  void ArmWatchdog(Millis interval) override { watchdog_.Arm(interval); }
  std::string BackupDatabase() override { return Config().Patch_BD_Backup; }

  Platform platform_;
  MainLoop& loop_;
  ActivityLog log_;

  std::atomic<bool> ServiceStarted_{false};
  mutable std::mutex config_mutex_;
  ClientConfig config_;
  // The start-up step's failure last reported, so that a failure that repeats
  // at every tick is reported once (main thread only).
  std::string reported_start_failure_;
  StatusBoard status_;
  // The siblings' processes as last looked up for a status, and when.
  std::mutex siblings_mutex_;
  std::vector<SiblingStatus> siblings_;
  std::optional<MonoTime> siblings_at_;
  // The state report's own source (the service's status).
  std::unique_ptr<FleetReportSource> own_report_source_;

  // Components, in their order of creation (the timers' order is the main
  // loop's order for ticks due at the same moment).
  Timer Timer_Iniciar;
  UpdateWatch updates_;
  BackupWatchdog watchdog_;
  BackupProbe probe_;
  RestartRequests requests_;
  NightlyRestart nightly_;  // and its thread
};

}  // namespace cvb
