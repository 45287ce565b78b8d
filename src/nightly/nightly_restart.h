#pragma once

// The nightly restart of the application server: a background thread that,
// once a second, looks at the local time of day and at 00:00:00 stops and
// starts the application server until its process id has changed.

#include <cstdint>
#include <string>

#include "base/clock.h"

namespace cvb {

// What the nightly thread needs from the service it runs in.
class NightlyHost {
 public:
  virtual ~NightlyHost() = default;
  virtual std::uint32_t GetPID(const std::string& ProcessName) = 0;
  virtual void SetLOG(const std::string& Str_Nome_Janela, const std::string& Str_Mensagem) = 0;
  virtual void RunServiceCommand(const std::string& action, const std::string& service) = 0;
  virtual bool ServiceStarted() const = 0;
  // Reports a failure that escaped a pass, as the host reports a failure of a
  // timer handler.
  virtual void ReportHandlerFailure(const std::string& message) = 0;
};

// The thread's own state; touched by the nightly thread alone.
class NightlyRestart {
 public:
  NightlyRestart(NightlyHost& host, Clock& clock) : service_(host), clock_(clock) {}

  // Runs for the life of the process (until ServiceStarted is false at the end
  // of a pass).  A failure that escapes a pass, in practice a log line that
  // cannot be written, is reported to the event log as the host reports a
  // failure of a timer handler, and the next pass follows: one bad night must
  // not end the nightly restarts for good.  ClockShutdown is not an ordinary
  // failure and ends the thread.
  void Run();

 private:
  void Pass();
  // Attempts until the server's process id differs from the one it had when
  // the restart began.  Neither the clock nor ServiceStarted is looked at
  // meanwhile.
  void RestartAppServer();

  NightlyHost& service_;
  Clock& clock_;
  std::uint32_t PIdSrvApl_Ini = 0;
  std::uint32_t PIdSrvApl_Fim = 0;
  std::int32_t intCount = 0;
};

}  // namespace cvb
