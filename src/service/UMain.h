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
//   Pasta                   folder (GetPastaWindows: a Windows folder)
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
#include <vector>

#include "base/identity.h"
#include "base/main_loop.h"
#include "config/client_config.h"
#include "log/activity_log.h"
#include "service/platform.h"
#include "service/service_status.h"
#include "service/status_board.h"
#include "supervision/folder_monitor.h"

namespace cvb {

class FbConnection;
class MySqlConnection;
class NightlyRestart;
class FleetReportSource;
class TCorvaneSistemasBackup_upt;

// The report source that fills the report from the service's own notes and
// the sibling processes.  (fleet_report.cpp)
std::unique_ptr<FleetReportSource> MakeOwnReportSource(TCorvaneSistemasBackup_upt& service);

// The one service object of the process.  It owns the configuration fields,
// the three timers, the two folder monitors and the two database connections;
// its handlers run on the main loop's thread.
class TCorvaneSistemasBackup_upt {
 public:
  // Creates the components in their order; creating Timer_Iniciar arms it.
  TCorvaneSistemasBackup_upt(const Platform& platform, MainLoop& loop);
  ~TCorvaneSistemasBackup_upt();
  TCorvaneSistemasBackup_upt(const TCorvaneSistemasBackup_upt&) = delete;
  TCorvaneSistemasBackup_upt& operator=(const TCorvaneSistemasBackup_upt&) = delete;

  // Start handler, on the service thread.  Raises when the client
  // configuration file cannot be read; the host then fails the start.
  // (UMain.cpp)
  void ServiceStart(bool& Started);
  void ServiceCreate() {}
  // Stop handler, on the service thread, before the process ends: ends a
  // conversation with the central database under way, and settles what the
  // nightly restart owes (an application server that an attempt stopped is
  // started again).  Writes no activity-log line.
  void ServiceStop();

  // Client configuration file: its path and reading it into the
  // configuration fields.  (configuration.cpp)
  std::string GetPastaWindows(TWF_Folders pFolder) const;
  std::string GetIniServidor() const;
  void SetPathFolder();

  // Activity log: one line; raises LogError when the file cannot be written.
  // (UMain.cpp)
  void SetLOG(const std::string& Str_Nome_Janela, const std::string& Str_Mensagem);

  // Process and service control, over the platform's process list and
  // service-control tool.  (UMain.cpp)
  bool IsRunningProcess(const std::string& exeFileName);
  std::uint32_t GetPID(const std::string& ProcessName);
  void RunServiceCommand(const std::string& action, const std::string& service);

  // Backup-task probe: is a backup task running in the backup database?
  // (backup_probe.cpp)
  bool BuildConnection(FbConnection& AConnection, const std::string& AStringConexao,
                       const std::string& AUser, const std::string& APassword);
  bool GetBKPemAndamento();

  // Handlers of the timers and folder monitors (main thread):
  // the start-up step (startup.cpp);
  void Timer_IniciarTimer();
  // the update watch's folder change and the backup watchdog (update_watch.cpp);
  void Folder_EXEChange();
  void Timer_VerificaSrvBackupTimer();
  // the restart-request poll of the central database (restart_requests.cpp),
  // which then reports the installation's state when FleetReportTable names
  // a table (fleet_report.cpp).
  void Timer_Verifica_Sol_Reinicar_BKPTimer();
  bool CarryOutRestartRequests(PollResult& result, std::string& failure);
  void ReportToFleet();

  // What the report says comes from `source` (not owned; it must outlive
  // the service object); null: from the service's status (StatusNow).
  void SetFleetReportSource(FleetReportSource* source);

  // Starts the nightly restart thread of the application server.
  // (nightly_restart.cpp)
  void SetRestartServerCvCliente();

  // The configuration fields, as a consistent snapshot: written once on the
  // service thread, read by the handlers on the main thread.
  ClientConfig Config() const;
  bool ServiceStarted() const { return ServiceStarted_.load(); }

  const Platform& platform() const { return platform_; }
  MainLoop& loop() { return loop_; }
  // Reports a failure that escaped a handler, as the host does.
  void ReportHandlerFailure(const std::string& message);
  // Sets the configuration fields at once (SetPathFolder, and the check switch).
  void PublishConfig(const ClientConfig& config);

  // The board the handlers report into, and the status as of now: the
  // board's report with the watched folders and the siblings' processes
  // added (looked up again when the last look is older than a few seconds,
  // so that a burst of questions does not walk the process table each time).
  // Any thread.
  StatusBoard& Status() { return status_; }
  ServiceStatus StatusNow();

 private:
  Platform platform_;
  MainLoop& loop_;
  ActivityLog log_;

  std::atomic<bool> ServiceStarted_{false};
  mutable std::mutex config_mutex_;
  ClientConfig config_;
  // The nightly restart, shared with its thread (which nobody waits for).
  std::mutex nightly_mutex_;
  std::shared_ptr<NightlyRestart> nightly_;
  // The start-up step's failure last reported, so that a failure that repeats
  // at every tick is reported once (main thread only).
  std::string reported_start_failure_;
  StatusBoard status_;
  // The siblings' processes as last looked up for a status, and when.
  std::mutex siblings_mutex_;
  std::vector<SiblingStatus> siblings_;
  std::optional<MonoTime> siblings_at_;
  // The report's source, and its failure last logged (main thread only), so
  // that a failure that repeats at every poll is logged once.
  std::unique_ptr<FleetReportSource> own_report_source_;
  FleetReportSource* report_source_ = nullptr;
  std::string reported_fleet_failure_;

 public:
  // Components, in their order of creation.
  Timer Timer_Iniciar;
  TRxFolderMonitor Folder_EXE;
  Timer Timer_VerificaSrvBackup;
  std::unique_ptr<FbConnection> Conexao;
  TRxFolderMonitor Folder_DB;
  std::unique_ptr<MySqlConnection> ConexaoMySql;
  Timer Timer_Verifica_Sol_Reinicar_BKP;
};

}  // namespace cvb
