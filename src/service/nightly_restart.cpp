// The nightly restart thread of the application server, started by the start
// handler and running for the life of the process.

#include <memory>
#include <mutex>

#include "control/process_control.h"
#include "nightly/nightly_restart.h"
#include "service/UMain.h"
#include "supervision/mysql_client.h"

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
  void RestartBegan(std::uint32_t old_pid) override { service_.Status().NightlyBegan(old_pid); }
  void AttemptBegan(int attempt) override { service_.Status().NightlyAttempt(attempt); }
  void RestartEnded(std::uint32_t new_pid) override { service_.Status().NightlyEnded(new_pid); }

 private:
  TCorvaneSistemasBackup_upt& service_;
};

// The component and the view of the service it uses, kept alive together by
// the service object and by the thread.
struct NightlyComponent {
  explicit NightlyComponent(TCorvaneSistemasBackup_upt& service, Clock& clock)
      : host(service), restart(host, clock) {}
  ServiceAsNightlyHost host;
  NightlyRestart restart;
};

}  // namespace

void TCorvaneSistemasBackup_upt::SetRestartServerCvCliente() {
  auto component = std::make_shared<NightlyComponent>(*this, *platform_.clock);
  {
    std::lock_guard<std::mutex> lock(nightly_mutex_);
    nightly_ = std::shared_ptr<NightlyRestart>(component, &component->restart);
  }
  // The thread never ends while the service runs and nobody waits for it.
  StartClockThread(*platform_.clock, [component] { component->restart.Run(); });
}

void TCorvaneSistemasBackup_upt::ServiceStop() {
  // A poll that waits for the central server ends now, so that the main
  // thread finishes its handler soon and the process can end.
  if (ConexaoMySql) ConexaoMySql->Stop();
  std::shared_ptr<NightlyRestart> nightly;
  {
    std::lock_guard<std::mutex> lock(nightly_mutex_);
    nightly = nightly_;
  }
  if (nightly) nightly->SettleOwedStart();
}

}  // namespace cvb
