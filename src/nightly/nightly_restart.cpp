#include "nightly/nightly_restart.h"

#include <exception>

#include "control/process_control.h"

namespace cvb {
namespace {

constexpr Millis kPassPause{1000};
constexpr Millis kCommandPause{60000};

}  // namespace

void NightlyRestart::Run() {
  do {
    try {
      Pass();
    } catch (const std::exception& e) {
      service_.ReportHandlerFailure(e.what());
    }
  } while (service_.ServiceStarted());
}

void NightlyRestart::Pass() {
  clock_.Sleep(kPassPause);
  const LocalTime now = clock_.LocalNow();
  if (now.hour == 0 && now.minute == 0 && now.second == 0) RestartAppServer();
}

void NightlyRestart::RestartAppServer() {
  intCount = 0;
  PIdSrvApl_Ini = service_.GetPID(image::kAppServer);
  do {
    ++intCount;
    service_.SetLOG(
        "Parando SrvApl da Corvane Sistemas",
        "Loop de Tentaiva " + std::to_string(intCount) + "º de reinicialização do SrvApl.");
    service_.RunServiceCommand(action::kStop, kAppServerService);
    clock_.Sleep(kCommandPause);
    service_.SetLOG("Reiniciando SrvApl da Corvane Sistemas",
                    "Loop de Tentaiva de reinicialização do SrvApl.");
    service_.RunServiceCommand(action::kStart, kAppServerService);
    clock_.Sleep(kCommandPause);
    PIdSrvApl_Fim = service_.GetPID(image::kAppServer);
  } while (PIdSrvApl_Fim == PIdSrvApl_Ini);
}

}  // namespace cvb
