// The poll of the central database for restart requests of this
// installation's backup service.

#include <exception>
#include <stdexcept>

#include "base/clock.h"
#include "control/process_control.h"
#include "log/operation_names.h"
#include "service/UMain.h"
#include "service/central_database.h"
#include "supervision/mysql_client.h"
#include "supervision/restart_statements.h"

namespace cvb {

namespace {
constexpr Millis kStopToStart{30000};
constexpr Millis kStartToCheck{5000};
// Pause before every further question to the backup database while a backup
// task runs, as the folder-change handler waits: without it the loop would
// connect to the server that runs the backup as fast as it answers, for the
// whole length of the task.  The restart follows within a minute of its end.
constexpr Millis kTaskWaitPause{60000};
}  // namespace

// One tick of the poll: connect, count this installation's open requests and,
// when there are any, restart the backup service and mark the requests
// handled; then report the installation's state (when a report table is
// set) and disconnect.  The report comes after the requests, on the same
// connection, and its failure is its own: the requests never wait for it nor
// fail by it.
void TCorvaneSistemasBackup_upt::Timer_Verifica_Sol_Reinicar_BKPTimer() {
  Status().PollBegan();
  // What came of the tick, for the status: a failure unless set below.
  PollResult result = PollResult::kFailed;
  std::string failure;
  StatusScope ended(
      [&] { Status().PollEnded(result, failure, Timer_Verifica_Sol_Reinicar_BKP.Interval()); });
  if (!CarryOutRestartRequests(result, failure)) return;
  ReportToFleet();
  try {
    ConexaoMySql->Disconnect();
  } catch (const std::exception& e) {
    // A restart carried out stays counted when the disconnection fails.
    if (result != PollResult::kCarriedOut) result = PollResult::kFailed;
    failure = e.what();
    SetLOG(operation::kRestartBackupFailed, e.what());
  }
}

// Connects and carries out the requests, noting in `result` and `failure`
// what came of them.  True when they went through and the connection is to
// be closed; false when the tick ends here: no connection, or a failure,
// after which an open connection stays open for the next tick (the report is
// still made on it when it is alive).
bool TCorvaneSistemasBackup_upt::CarryOutRestartRequests(PollResult& result, std::string& failure) {
  try {
    // Connect, unless a connection left open by a failed tick is still alive.
    // A failure to connect is logged with the time and ends the tick.
    try {
      if (!ConexaoMySql) throw std::runtime_error("MySQL client not available");
      const MySqlParams params = CentralDatabaseParams(platform_.settings);
      // One budget for all this tick says to the central server, from the
      // check of a connection left open to the closing.
      ConexaoMySql->StartConversation(params.conversation_limit);
      if (!ConexaoMySql->Connected()) ConexaoMySql->Connect(params);
    } catch (const std::exception& e) {
      result = PollResult::kConnectFailed;
      failure = e.what();
      SetLOG(
          operation::kRestartRequests,
          CentralConnectFailureMessage(*platform_.regional, platform_.clock->LocalNow(), e.what()));
      return false;
    }
    // A client that reports no connection without raising ends the tick too.
    if (!ConexaoMySql->Connected()) {
      result = PollResult::kConnectFailed;
      return false;
    }

    // The open requests of this installation.
    const ClientConfig config = Config();
    const RestartStatements sql =
        BuildRestartStatements(*ConexaoMySql, config.Entidade_ID, config.Entidade_HTTP);
    if (ConexaoMySql->QueryRowCount(sql.select_open) > 0) {
      // Restart the backup service between backup tasks until its process
      // is seen running; then mark the requests.  A loop that failed marks
      // them only when it had given a stop and a start: a request is not
      // marked handled before its restart was given, or it would be lost; an
      // open one is carried out by a later tick.
      std::exception_ptr loop_failure;
      bool restart_given = false;
      try {
        bool Reiniciou = false;
        bool waiting = false;
        StatusScope wait_ended([&] {
          if (waiting) Status().TaskWaitEnded();
        });
        do {
          if (GetBKPemAndamento()) {
            if (!waiting) Status().TaskWaitBegan(TaskWaiter::kRestartRequest, 1);
            waiting = true;
            platform_.clock->Sleep(kTaskWaitPause);
            continue;
          }
          if (waiting) Status().TaskWaitEnded();
          waiting = false;
          RunServiceCommand(action::kStop, kBackupService);
          platform_.clock->Sleep(kStopToStart);
          RunServiceCommand(action::kStart, kBackupService);
          restart_given = true;
          SetLOG(operation::kRestartingBackup, "Loop de Tentaiva de reinicialização do CvBackup.");
          platform_.clock->Sleep(kStartToCheck);
          Reiniciou = IsRunningProcess(image::kBackup);
        } while (!Reiniciou);
      } catch (const ClockShutdown&) {
        throw;  // the test harness ending the process, not a failure
      } catch (...) {
        loop_failure = std::current_exception();
      }
      // A failure of the update replaces the loop's.
      if (restart_given) {
        ConexaoMySql->Execute(sql.mark_handled);
        Status().RequestsMarked();
      }
      if (loop_failure) std::rethrow_exception(loop_failure);
      result = PollResult::kCarriedOut;
    } else {
      result = PollResult::kNoRequests;
    }
    return true;
  } catch (const std::exception& e) {
    result = PollResult::kFailed;
    failure = e.what();
    Status().FailureNoted(failure);
    SetLOG(operation::kRestartBackupFailed, e.what());
  }
  // Disconnecting is skipped after a failure: the connection then stays open
  // for the next tick.  The report is still made on it.
  ReportToFleet();
  return false;
}

}  // namespace cvb
