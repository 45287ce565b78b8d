/*
 * Starts the backup service when a tick finds its process missing; ticks come only after Enable or
 * Arm has turned the timer on.
 */
#include "service/watchdog.h"

#include <utility>

#include "control/process_control.h"
#include "log/operation_names.h"
#include "service/status_board.h"

namespace cvb {

namespace {
constexpr Millis kWatchdogInterval{10000};
}  // namespace

BackupWatchdog::BackupWatchdog(WatchdogHost& host, MainLoop& loop, StatusBoard& status,
                               std::function<void()> on_tick)
    : host_(host), status_(status), timer_(loop, kWatchdogInterval, false, std::move(on_tick)) {}

void BackupWatchdog::Check() {
  if (host_.IsRunningProcess(image::kBackup)) return;
  host_.StartBackup();
  // Reached only if StartBackup returns: an exception from it leaves no start in the status or the
  // log.
  status_.WatchdogStarted();
  host_.SetLOG(operation::kWatchdog, "Iniciando serviço do CvBackup");
}

void BackupWatchdog::Arm(Millis interval) {
  timer_.SetInterval(interval);
  timer_.SetEnabled(true);
}

}  // namespace cvb
