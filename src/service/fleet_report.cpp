// The report of this installation's state to the central table, made by the
// restart-request poll after the requests, on the same connection.

#include <exception>
#include <memory>

#include "control/process_control.h"
#include "log/operation_names.h"
#include "service/UMain.h"
#include "supervision/fleet_report.h"
#include "supervision/mysql_client.h"

namespace cvb {

namespace {

// The report as the service itself knows it: its own notes and the two
// sibling processes as the watchdog and the nightly restart find them.
class OwnReportSource : public FleetReportSource {
 public:
  explicit OwnReportSource(TCorvaneSistemasBackup_upt& service) : service_(service) {}
  FleetReport Current() override {
    const Platform& platform = service_.platform();
    FleetReport r = service_.facts().At(platform.clock->Now());
    r.backup_pid = FindRunningProcess(*platform.processes, image::kBackup);
    r.backup_state = r.backup_pid != 0 ? "executando" : "parado";
    r.app_server_pid = service_.GetPID(image::kAppServer);
    return r;
  }

 private:
  TCorvaneSistemasBackup_upt& service_;
};

}  // namespace

std::unique_ptr<FleetReportSource> MakeOwnReportSource(TCorvaneSistemasBackup_upt& service) {
  return std::make_unique<OwnReportSource>(service);
}

void TCorvaneSistemasBackup_upt::SetFleetReportSource(FleetReportSource* source) {
  report_source_ = source != nullptr ? source : own_report_source_.get();
}

// Writes this installation's row.  A failure never reaches the requests: it
// is logged once for as long as the same failure repeats, and the poll goes
// on.  Only a log line that cannot be written leaves this step.
void TCorvaneSistemasBackup_upt::ReportToFleet() {
  const std::string& table = platform_.settings.FleetReportTable;
  if (table.empty() || !ConexaoMySql || !ConexaoMySql->Connected()) return;
  std::string failure;
  try {
    const ClientConfig config = Config();
    const FleetReport report = report_source_->Current();
    ConexaoMySql->Execute(BuildFleetReportStatement(*ConexaoMySql, table, config.Entidade_ID,
                                                    config.Entidade_HTTP, report,
                                                    platform_.settings.Servidor_BD_MySql));
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "unknown failure";
  }
  if (failure.empty()) {
    reported_fleet_failure_.clear();
    return;
  }
  if (failure == reported_fleet_failure_) return;
  reported_fleet_failure_ = failure;
  SetLOG(operation::kFleetReport,
         "Falha ao relatar o estado da instalação na tabela " + table + ": " + failure);
}

}  // namespace cvb
