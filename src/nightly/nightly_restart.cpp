// The nightly restart of the application server: a background thread that,
// once a second, looks at the local time of day and at 00:00:00 stops and
// starts the application server until its process id has changed.

#include <cstdint>
#include <exception>
#include <string>

#include "control/process_control.h"
#include "service/UMain.h"
#include "service/clock.h"

namespace cvb {
namespace {

constexpr Millis kPassPause{1000};
constexpr Millis kCommandPause{60000};

// The thread's own state; touched by the nightly thread alone.
class NightlyRestart {
 public:
  explicit NightlyRestart(TCorvaneSistemasBackup_upt& service)
      : service_(service), clock_(*service.platform().clock) {}

  // Runs for the life of the process (until ServiceStarted is false at the end
  // of a pass).  A failure that escapes a pass, in practice a log line that
  // cannot be written, is reported to the event log as the host reports a
  // failure of a timer handler, and the next pass follows: one bad night must
  // not end the nightly restarts for good.  ClockShutdown is not an ordinary
  // failure and ends the thread.
  void Run() {
    do {
      try {
        Pass();
      } catch (const std::exception& e) {
        service_.ReportHandlerFailure(e.what());
      }
    } while (service_.ServiceStarted());
  }

 private:
  void Pass() {
    clock_.Sleep(kPassPause);
    const LocalTime now = clock_.LocalNow();
    if (now.hour == 0 && now.minute == 0 && now.second == 0) RestartAppServer();
  }

  // Attempts until the server's process id differs from the one it had when
  // the restart began.  Neither the clock nor ServiceStarted is looked at
  // meanwhile.
  void RestartAppServer() {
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

  TCorvaneSistemasBackup_upt& service_;
  Clock& clock_;
  std::uint32_t PIdSrvApl_Ini = 0;
  std::uint32_t PIdSrvApl_Fim = 0;
  std::int32_t intCount = 0;
};

}  // namespace

void TCorvaneSistemasBackup_upt::SetRestartServerCvCliente() {
  // The thread never ends while the service runs and nobody waits for it.
  StartClockThread(*platform_.clock, [this] { NightlyRestart(*this).Run(); });
}

}  // namespace cvb
