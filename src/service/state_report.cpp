// The report of this installation's state to the central table, made by the
// restart-request poll after the requests, on the same connection.

#include <exception>
#include <memory>

#include "clients/fleet_report_statement.h"
#include "clients/mysql_client.h"
#include "config/settings.h"
#include "control/process_control.h"
#include "log/operation_names.h"
#include "service/UMain.h"
#include "service/restart_requests.h"

namespace cvb {

namespace {

// The report as the service's own status gives it.  Moments become ages on
// the service's clock, which the statement turns into the central server's
// time.
class OwnReportSource : public FleetReportSource {
 public:
  explicit OwnReportSource(TCorvaneSistemasBackup_upt& service) : service_(service) {}
  FleetReport Current() override {
    const ServiceStatus s = service_.StatusNow();
    const auto age = [&](const LocalTime& at) { return LocalBetween(at, s.now); };
    FleetReport r;
    for (const SiblingStatus& sibling : s.siblings) {
      if (sibling.image == image::kBackup) r.backup_pid = sibling.pid;
      if (sibling.image == image::kAppServer) r.app_server_pid = sibling.pid;
    }
    r.backup_state = r.backup_pid != 0 ? "executando" : "parado";
    if (s.last_update_stop) r.since_update_stop = age(*s.last_update_stop);
    // The last nightly restart that completed.
    if (s.nightly.last_at && !s.nightly.in_progress && s.nightly.new_pid != 0) {
      r.since_nightly_restart = age(*s.nightly.last_at);
      r.nightly_attempts = s.nightly.attempts;
      r.nightly_new_pid = s.nightly.new_pid;
    }
    r.requests_carried_out = static_cast<std::uint64_t>(s.poll.carried_out);
    // A poll before the start was reported (tests) counts from now.
    r.since_start = s.started ? age(*s.started) : Millis{0};
    r.last_failure = s.last_failure;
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
  requests_.SetReportSource(source != nullptr ? *source : *own_report_source_);
}

// Writes this installation's row.  A failure never reaches the requests: it
// is logged once for as long as the same failure repeats (not at all when the
// service's stop ended the conversation), and the poll goes on.  Only a log
// line that cannot be written leaves this step.  The look at the connection
// is part of the conversation: after a stop or a spent budget it fails like
// the statement.
void RestartRequests::ReportToFleet() {
  const std::string& table = settings_.FleetReportTable;
  if (table.empty()) return;
  std::string failure;
  try {
    if (!Connected()) return;
    const ClientConfig config = host_.Config();
    const FleetReport report = report_source_->Current();
    ConexaoMySql->Execute(BuildFleetReportStatement(*ConexaoMySql, table, config.Entidade_ID,
                                                    config.Entidade_HTTP, report,
                                                    settings_.Servidor_BD_MySql));
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "unknown failure";
  }
  if (failure.empty()) {
    reported_fleet_failure_.clear();
    return;
  }
  if (failure == reported_fleet_failure_ || Stopping()) return;
  reported_fleet_failure_ = failure;
  host_.SetLOG(operation::kFleetReport,
               "Falha ao relatar o estado da instalação na tabela " + table + ": " + failure);
}

}  // namespace cvb
