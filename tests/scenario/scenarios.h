#pragma once

// The scenarios that the Linux acceptance tests and the end-to-end tests
// under Wine both run, written once on the scenario driver.  Each takes an
// installation already made (and, where said, started) and checks what the
// service guarantees: each handler's log lines in their own order, the
// siblings' commands as a tally that matches those lines, and the end state.
// What only one platform can see (Wine's per-process records) its test
// checks on top, from what a scenario returns.

#include <cstddef>
#include <functional>
#include <memory>

#include "integration/mysql_test_env.h"
#include "scenario/driver.h"

namespace cvb::test {

// The backup service runs again, as a process other than `old_backup`.
void ExpectTheBackupServiceBack(ScenarioPlatform& platform, Pid old_backup);

// An update while a backup task runs: one waiting line per minute while the
// task goes on, no stop until it has ended; then the stop and the watchdog's
// start.  Starts from an installation started with no task running and
// waits through `minutes` minutes of the task.  `old_backup` receives the
// backup service's process id before the update.
void UpdateWaitsForTheRunningTask(ScenarioPlatform& platform, std::size_t minutes, Pid& old_backup);

// The backup service ended behind the service's back on a started
// installation, and the watchdog's start of it seen: the process id it had
// and the commands its end left in the record.
struct HandStop {
  Pid old_backup = 0;
  std::size_t commands = 0;
};
void StopTheBackupServiceByHand(ScenarioPlatform& platform, HandStop& stop);
// Then: started again by the watchdog (once, or more when a tick came before
// the stand-in was up), as a new process.
void ExpectTheWatchdogBroughtItBack(ScenarioPlatform& platform, const HandStop& stop);

// The request table as the scenarios of an installation of entity code
// `entity` use it: its Clear and CountAll keep to `entity` and the next code
// (the other entity FileRestartRequests files for).
std::unique_ptr<RequestTable> ScenarioRequests(const MySqlParams& params, int entity);

// The restart requests a scenario files before its installation (of entity
// code `entity`) starts: one of this installation, one of another server
// name, one of another entity.
void FileRestartRequests(RequestTable& requests, int entity);
// On an installation started with those requests filed and a backup task
// running: no restart while the task runs; once it has ended, the request of
// this installation is carried out (once, or more when the stand-in was not
// up yet five seconds after a start; a stop that reached the siblings after
// its pass's start is made good by the watchdog) and marked as handled, the
// others left alone.  `old_backup` receives the backup service's process id
// before.
void RestartRequestBetweenTasks(ScenarioPlatform& platform, RequestTable& requests, int entity,
                                Pid& old_backup);

// One night of the nightly restart on an installation whose service starts
// a little before midnight: stop and start of the application server, which
// runs on as a new process.  kMissed: the service found the minute after
// midnight gone (a machine too busy to run its pass), no restart that night.
enum class Night { kMissed, kDone };
// `old_server` receives the application server's process id before; a
// failed step leaves `night` kDone.
void NightlyRestartOfTheApplicationServer(ScenarioPlatform& platform, Night& night,
                                          Pid& old_server);
// Runs `night` (a new installation, one night) until one is done, three
// nights at most.
void OverThreeNights(const std::function<Night()>& night);

// A stop of the service while its change handler waits for a running task:
// the process stays, still waiting, until the handler has returned (it still
// stops the backup service), then exits with status 0 without a log line for
// the stop.  `stop_requested` runs right after the stop request.  On a
// started installation.
void StopWhileTheChangeHandlerWaitsForATask(ScenarioPlatform& platform,
                                            const std::function<void()>& stop_requested = {});

}  // namespace cvb::test
