#pragma once

// The backup watchdog: a timer of the main loop that starts the backup
// service whenever its process is absent.

#include <functional>
#include <string>

#include "base/main_loop.h"
#include "service/backup_service_host.h"

namespace cvb {

class StatusBoard;

// What the watchdog needs from the service it runs in: the backup service
// alone (it never stops it).
class WatchdogHost : public BackupServiceHost {};

class BackupWatchdog {
 public:
  // The timer (10 s, disabled) calls `on_tick`, which is to call Check().
  BackupWatchdog(WatchdogHost& host, MainLoop& loop, StatusBoard& status,
                 std::function<void()> on_tick);

  // One tick: starts the backup service when its process is absent.  Leaves
  // the interval and the enabled flag alone.
  void Check();
  // Enables the timer and leaves its interval alone (the configuration read).
  void Enable() { timer_.SetEnabled(true); }
  // Takes `interval` and is enabled (after an update stopped or started the
  // backup service).
  void Arm(Millis interval);

  bool Enabled() const { return timer_.Enabled(); }
  Millis Interval() const { return timer_.Interval(); }
  // The timer itself, for those who observe its ticks (the simulation).
  Timer& timer() { return timer_; }

 private:
  WatchdogHost& host_;
  StatusBoard& status_;
  Timer timer_;
};

}  // namespace cvb
