#pragma once

// The nightly restart of the application server: a background thread that,
// once a second, looks at the local time of day and, on the first look that
// finds midnight has come (midnight_watch.h), stops and starts the
// application server until its process id has changed.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/stop_flag.h"
#include "nightly/midnight_watch.h"

namespace cvb {

// How long after midnight a pass of the nightly thread may come and still
// restart for that midnight: a pause that overshot or a machine that stalled
// for less than this does not cost the night its restart, and a service
// started later than this after midnight does not restart at once.
inline constexpr Millis kMidnightBound{60000};

// What the nightly thread needs from the service it runs in: the application
// server (SrvApl) as a process to look up and a service to stop and start,
// the activity log and the service's started flag.
class NightlyHost {
 public:
  virtual ~NightlyHost() = default;
  // Id of the application server's process; 0 when it is not running.
  virtual std::uint32_t AppServerPid() = 0;
  // Hand a stop or start of the application server's service to the
  // service-control tool.
  virtual void StopAppServer() = 0;
  virtual void StartAppServer() = 0;
  virtual void SetLOG(const std::string& Str_Nome_Janela, const std::string& Str_Mensagem) = 0;
  virtual bool ServiceStarted() const = 0;
  // Reports a failure that escaped a pass, as the host reports a failure of a
  // timer handler.
  virtual void ReportHandlerFailure(const std::string& message) = 0;
  // The course of a restart, for the service's status: it began with the
  // server's process `old_pid`, an attempt began, it ended with `new_pid`.
  virtual void RestartBegan(std::uint32_t /*old_pid*/) {}
  virtual void AttemptBegan(int /*attempt*/) {}
  virtual void RestartEnded(std::uint32_t /*new_pid*/) {}
};

// The nightly restart and its thread: the state of a pass is touched by the
// nightly thread alone.
class NightlyRestart {
 public:
  NightlyRestart(NightlyHost& host, Clock& clock) : service_(host), clock_(clock) {}
  // Ends and waits for the thread, when one was started (see EndThread).
  ~NightlyRestart();
  NightlyRestart(const NightlyRestart&) = delete;
  NightlyRestart& operator=(const NightlyRestart&) = delete;

  // Starts Run() on a thread of its own that takes part in the clock's
  // timing (the start handler); a later call does nothing.
  void StartThread();
  // The service's stop: SettleOwedStart, then RequestStop, then waits for
  // the thread.  What the thread may still do is quick (a log line, a look
  // at the process list), never a command.
  void StopThread();
  // Asks the thread to end and waits for it, without settling an owed start
  // (the owner's destructor: the thread uses the host, so it ends before
  // anything else of the host goes).  A clock already shut down (tests) is
  // no failure: the thread is then unwinding on its own.
  void EndThread();

  // Runs for the life of the service (until ServiceStarted is false at the end
  // of a pass, or RequestStop).  A failure that escapes a pass, in practice a log line that
  // cannot be written, is reported to the event log as the host reports a
  // failure of a timer handler, and the next pass follows: one bad night must
  // not end the nightly restarts for good.  ClockShutdown is not an ordinary
  // failure and ends the thread.
  void Run();

  // Called on the service thread when the service stops, before the process
  // ends.  When an attempt has stopped the application server and not yet
  // started it, that start is issued here; either way no attempt issues a
  // further command after this call, so the server is not left stopped until
  // the next midnight.  Waits while the thread gives a command.
  void SettleOwedStart();

  // Asks Run() to return (any thread): a pause under way ends at once, and
  // an attempt ends without a further command or log line (an owed start
  // not settled yet is issued first).
  void RequestStop();

 private:
  void Pass();
  // Waits `duration` on the clock; false when a stop was asked meanwhile.
  bool Pause(Millis duration);
  // Attempts until the server's process id differs from the one it had when
  // the restart began.  Neither the clock nor ServiceStarted is looked at
  // meanwhile.
  void RestartAppServer();
  // The stop of an attempt, after which the attempt owes a start; false (and
  // nothing issued) once the service is stopping.
  bool IssueStop();
  // Issues the start an attempt owes, unless SettleOwedStart issued it.
  void IssueOwedStart();

  NightlyHost& service_;
  Clock& clock_;
  MidnightWatch midnight_{kMidnightBound};
  std::uint32_t PIdSrvApl_Ini = 0;
  std::uint32_t PIdSrvApl_Fim = 0;
  std::int32_t intCount = 0;

  // Guards the two flags below and every service command of the thread, so
  // that a stop of the service and an attempt never both issue the start or
  // the stop reaches the server after the start.
  std::mutex command_mutex_;
  bool owes_start_ = false;
  bool stopping_ = false;
  // Set inside the clock's Update, so that a pause wakes at once.
  StopFlag quit_{clock_};
  // The thread, once started; guarded by thread_mutex_.  Last: it runs
  // Run(), which uses everything above.
  std::mutex thread_mutex_;
  std::unique_ptr<ClockThread> thread_;
};

}  // namespace cvb
