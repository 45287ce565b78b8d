/*
 * Wires the service object together and answers the calls its components make back into it. The
 * constructor hands the object to the components as their host, so their commands, process lookups
 * and log lines come through the thin methods here to the platform. ServiceStart then fills the
 * configuration and starts the nightly thread. The configuration and the last sibling lookup each
 * have a mutex, since several threads may ask for them.
 */
#include "service/UMain.h"

#include "base/clock.h"
#include "clients/fleet_report_statement.h"
#include "control/process_control.h"
#include "log/event_log.h"
#include "log/regional.h"
#include "log/text_codec.h"

namespace cvb {

namespace {
constexpr Millis kIniciarInterval{3000};
// How long the siblings' processes looked up for a status stay good.
constexpr Millis kSiblingsLookAgain{2000};
}  // namespace

// The probe keeps a reference to the settings it is given, so it gets those of platform_, the
// service's own copy, which lives as long as the probe does.
TCorvaneSistemasBackup_upt::TCorvaneSistemasBackup_upt(const Platform& platform, MainLoop& loop)
    : platform_(platform),
      loop_(loop),
      log_(platform.exe_dir, *platform.clock, *platform.codec, *platform.regional,
           platform.settings.Servidor_BD_MySql, *platform.files),
      status_(*platform.clock, platform.settings.Servidor_BD_MySql),
      own_report_source_(MakeOwnReportSource(*this)),
      Timer_Iniciar(loop, kIniciarInterval, true, [this] { Timer_IniciarTimer(); }),
      updates_(*this, loop, *platform.folders, status_, [this] { Folder_EXEChange(); }),
      watchdog_(*this, loop, status_, [this] { Timer_VerificaSrvBackupTimer(); }),
      probe_(*this, platform.firebird, platform_.settings, status_),
      requests_(*this, loop, platform.mysql, platform_.settings, *platform.regional, status_,
                *own_report_source_, [this] { Timer_Verifica_Sol_Reinicar_BKPTimer(); }),
      nightly_(*this, *platform.clock) {
  // The start handler notes the start again; a status before it (tests)
  // counts from the creation.
  status_.ServiceStarting();
}

void TCorvaneSistemasBackup_upt::ServiceStart(bool& Started) {
  // Stored before the nightly thread starts, because that thread ends after a pass that finds the
  // flag false.
  ServiceStarted_.store(Started);
  status_.ServiceStarting();
  // Raises on an unreadable configuration file, and the nightly thread is then not started.
  SetPathFolder();
  SetRestartServerCvCliente();
}

void TCorvaneSistemasBackup_upt::SetLOG(const std::string& Str_Nome_Janela,
                                        const std::string& Str_Mensagem) {
  log_.Write(Str_Nome_Janela, Str_Mensagem);
}

void TCorvaneSistemasBackup_upt::StopBackup() { RunServiceCommand(action::kStop, kBackupService); }

void TCorvaneSistemasBackup_upt::StartBackup() {
  RunServiceCommand(action::kStart, kBackupService);
}

bool TCorvaneSistemasBackup_upt::IsRunningProcess(const std::string& exeFileName) {
  // The cvb:: is needed: a plain call would find only the member of the same name.
  return cvb::IsRunningProcess(*platform_.processes, exeFileName);
}

std::uint32_t TCorvaneSistemasBackup_upt::GetPID(const std::string& ProcessName) {
  return cvb::GetPID(*platform_.processes, ProcessName);
}

void TCorvaneSistemasBackup_upt::RunServiceCommand(const std::string& action,
                                                   const std::string& service) {
  cvb::RunServiceCommand(*platform_.services, action, service);
}

ClientConfig TCorvaneSistemasBackup_upt::Config() const {
  std::lock_guard<std::mutex> lock(config_mutex_);
  return config_;
}

void TCorvaneSistemasBackup_upt::PublishConfig(const ClientConfig& config) {
  std::lock_guard<std::mutex> lock(config_mutex_);
  config_ = config;
}

ServiceStatus TCorvaneSistemasBackup_upt::StatusNow() {
  ServiceStatus status = status_.Snapshot();
  status.folders = updates_.Folders();
  {
    // Held during the lookup too, so callers arriving together wait and share one result.
    std::lock_guard<std::mutex> lock(siblings_mutex_);
    const MonoTime now = platform_.clock->Now();
    // After a lookup at 10.0 s, a question at 11.9 s reuses it and one at 12.0 s looks again.
    if (!siblings_at_ || now - *siblings_at_ >= kSiblingsLookAgain) {
      siblings_ = {{kBackupService, image::kBackup,
                    FindRunningProcess(*platform_.processes, image::kBackup)},
                   {kAppServerService, image::kAppServer, GetPID(image::kAppServer)}};
      siblings_at_ = now;
    }
    status.siblings = siblings_;
  }
  return status;
}

void TCorvaneSistemasBackup_upt::ReportHandlerFailure(const std::string& message) {
  status_.FailureNoted(message);
  platform_.event_log->Error(platform_.failure_source, message);
}

}  // namespace cvb
