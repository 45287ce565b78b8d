#include "nightly/nightly_restart.h"

#include <exception>

#include "log/operation_names.h"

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
  PIdSrvApl_Ini = service_.AppServerPid();
  do {
    ++intCount;
    service_.SetLOG(operation::kStoppingAppServer, "Loop de Tentaiva " + std::to_string(intCount) +
                                                       "º de reinicialização do SrvApl.");
    service_.StopAppServer();
    clock_.Sleep(kCommandPause);
    service_.SetLOG(operation::kRestartingAppServer,
                    "Loop de Tentaiva de reinicialização do SrvApl.");
    service_.StartAppServer();
    clock_.Sleep(kCommandPause);
    PIdSrvApl_Fim = service_.AppServerPid();
  } while (PIdSrvApl_Fim == PIdSrvApl_Ini);
}

}  // namespace cvb
