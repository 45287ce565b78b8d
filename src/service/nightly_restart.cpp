// The nightly restart thread of the application server, started by the start
// handler and running for the life of the process.

#include "nightly/nightly_restart.h"
#include "control/process_control.h"
#include "service/UMain.h"

namespace cvb {
namespace {

// The service as the nightly thread sees it.
class ServiceAsNightlyHost : public NightlyHost {
 public:
  explicit ServiceAsNightlyHost(TCorvaneSistemasBackup_upt& service) : service_(service) {}
  std::uint32_t AppServerPid() override { return service_.GetPID(image::kAppServer); }
  void StopAppServer() override { service_.RunServiceCommand(action::kStop, kAppServerService); }
  void StartAppServer() override { service_.RunServiceCommand(action::kStart, kAppServerService); }
  void SetLOG(const std::string& Str_Nome_Janela, const std::string& Str_Mensagem) override {
    service_.SetLOG(Str_Nome_Janela, Str_Mensagem);
  }
  bool ServiceStarted() const override { return service_.ServiceStarted(); }
  void ReportHandlerFailure(const std::string& message) override {
    service_.ReportHandlerFailure(message);
  }

 private:
  TCorvaneSistemasBackup_upt& service_;
};

}  // namespace

void TCorvaneSistemasBackup_upt::SetRestartServerCvCliente() {
  // The thread never ends while the service runs and nobody waits for it.
  StartClockThread(*platform_.clock, [this] {
    ServiceAsNightlyHost host(*this);
    NightlyRestart(host, *platform_.clock).Run();
  });
}

}  // namespace cvb
