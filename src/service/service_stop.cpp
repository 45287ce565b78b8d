// The nightly restart's thread and the service's stop: the nightly thread is
// started by the start handler and runs until the service stops.

#include <memory>
#include <mutex>

#include "clients/fleet_report_statement.h"
#include "control/process_control.h"
#include "service/UMain.h"

namespace cvb {

std::uint32_t TCorvaneSistemasBackup_upt::AppServerPid() { return GetPID(image::kAppServer); }

void TCorvaneSistemasBackup_upt::StopAppServer() {
  RunServiceCommand(action::kStop, kAppServerService);
}

void TCorvaneSistemasBackup_upt::StartAppServer() {
  RunServiceCommand(action::kStart, kAppServerService);
}

void TCorvaneSistemasBackup_upt::SetRestartServerCvCliente() { nightly_.StartThread(); }

// The stop, in this order (the hosts give it a few seconds: it must not wait
// for a handler of the main loop, which may wait for a backup task for hours):
//
//  1. The restart requests end a conversation with the central server under
//     way, so that the main thread finishes its tick soon.
//  2. The nightly restart issues the start it owes (an application server an
//     attempt stopped must not stay down); it waits while the nightly thread
//     gives a command, and no attempt gives one after it.
//  3. The nightly thread is asked to end (its pause ends at once) and is
//     joined: what it may still do is quick (a log line, a look at the
//     process list), never a command.
//  4. The update watch ends both folder watches.  Their threads end by
//     themselves and are not joined here: a thread may be handing a change to
//     the main loop, which is busy until its handler ends.  The folder
//     monitors wait for them when they are destroyed (the service object's
//     destructor); the hosts end the process instead (_exit, ExitProcess),
//     which is safe as nothing the threads use is freed before.
//
// Then the host quits the main loop, which finishes the handler it runs, and
// ends the process.  A login thread of the backup probe that the client
// library never gave back (AttachRunner gives it up after its time limit) is
// deliberately never waited for: it may never return, and it holds only
// what it owns.
void TCorvaneSistemasBackup_upt::ServiceStop() {
  requests_.Stop();
  nightly_.StopThread();  // 2 and 3
  updates_.Stop();
}

// The nightly thread uses the service object: it ends before anything else
// goes.  The components then go in the reverse order of their creation; the
// folder monitors wait for their watch threads.
TCorvaneSistemasBackup_upt::~TCorvaneSistemasBackup_upt() { nightly_.EndThread(); }

}  // namespace cvb
