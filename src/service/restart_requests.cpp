#include "service/restart_requests.h"

#include <exception>
#include <stdexcept>

#include "base/clock.h"
#include "config/settings.h"
#include "control/process_control.h"
#include "log/operation_names.h"
#include "service/central_database.h"
#include "service/status_board.h"
#include "service/status_text.h"
#include "supervision/fleet_report.h"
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
constexpr Millis kSolReinicarInterval{120000};
constexpr const char* kIdle = "aguardando";

}  // namespace

RestartRequests::RestartRequests(RestartRequestsHost& host, MainLoop& loop, MySqlClient* mysql,
                                 const Settings& settings, RegionalFormat& regional,
                                 StatusBoard& status, FleetReportSource& report_source,
                                 std::function<void()> on_tick)
    : host_(host),
      clock_(loop.clock()),
      settings_(settings),
      regional_(regional),
      status_(status),
      report_source_(&report_source),
      activity_(loop.clock(), kIdle),
      ConexaoMySql(mysql != nullptr ? mysql->NewConnection() : nullptr),
      timer_(loop, kSolReinicarInterval, false, std::move(on_tick)) {}

RestartRequests::~RestartRequests() = default;

void RestartRequests::Stop() {
  if (ConexaoMySql) ConexaoMySql->Stop();
}

bool RestartRequests::Connected() const { return ConexaoMySql && ConexaoMySql->Connected(); }

// One tick of the poll: connect, count this installation's open requests and,
// when there are any, restart the backup service and mark the requests
// handled; then report the installation's state (when a report table is
// set) and disconnect.  The report comes after the requests, on the same
// connection, and its failure is its own: the requests never wait for it nor
// fail by it.
void RestartRequests::Tick() {
  status_.PollBegan();
  activity_.Enter("consultando");
  // What came of the tick, for the status: a failure unless set below.
  PollResult result = PollResult::kFailed;
  std::string failure;
  StatusScope ended([&] {
    status_.PollEnded(result, failure, timer_.Interval());
    activity_.Ended(PollResultText(result), kIdle);
  });
  if (!CarryOutRestartRequests(result, failure)) return;
  ReportToFleet();
  try {
    ConexaoMySql->Disconnect();
  } catch (const std::exception& e) {
    // A restart carried out stays counted when the disconnection fails.
    if (result != PollResult::kCarriedOut) result = PollResult::kFailed;
    failure = e.what();
    host_.SetLOG(operation::kRestartBackupFailed, e.what());
  }
}

// Connects and carries out the requests, noting in `result` and `failure`
// what came of them.  True when they went through and the connection is to
// be closed; false when the tick ends here: no connection, or a failure,
// after which an open connection stays open for the next tick (the report is
// still made on it when it is alive).
bool RestartRequests::CarryOutRestartRequests(PollResult& result, std::string& failure) {
  try {
    // Connect, unless a connection left open by a failed tick is still alive.
    // A failure to connect is logged with the time and ends the tick.
    try {
      if (!ConexaoMySql) throw std::runtime_error("MySQL client not available");
      const MySqlParams params = CentralDatabaseParams(settings_);
      // One budget for all this tick says to the central server, from the
      // check of a connection left open to the closing.
      ConexaoMySql->StartConversation(params.conversation_limit);
      if (!ConexaoMySql->Connected()) ConexaoMySql->Connect(params);
    } catch (const std::exception& e) {
      result = PollResult::kConnectFailed;
      failure = e.what();
      host_.SetLOG(operation::kRestartRequests,
                   CentralConnectFailureMessage(regional_, clock_.LocalNow(), e.what()));
      return false;
    }
    // A client that reports no connection without raising ends the tick too.
    if (!ConexaoMySql->Connected()) {
      result = PollResult::kConnectFailed;
      return false;
    }

    // The open requests of this installation.
    const ClientConfig config = host_.Config();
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
          if (waiting) status_.TaskWaitEnded();
        });
        do {
          if (host_.BackupTaskRunning()) {
            if (!waiting) {
              status_.TaskWaitBegan(TaskWaiter::kRestartRequest, 1);
              activity_.Enter("aguardando tarefa");
            }
            waiting = true;
            clock_.Sleep(kTaskWaitPause);
            continue;
          }
          if (waiting) {
            status_.TaskWaitEnded();
            activity_.Enter("consultando");
          }
          waiting = false;
          host_.StopBackup();
          clock_.Sleep(kStopToStart);
          host_.StartBackup();
          restart_given = true;
          host_.SetLOG(operation::kRestartingBackup,
                       "Loop de Tentaiva de reinicialização do CvBackup.");
          clock_.Sleep(kStartToCheck);
          Reiniciou = host_.IsRunningProcess(image::kBackup);
        } while (!Reiniciou);
      } catch (const ClockShutdown&) {
        throw;  // the test harness ending the process, not a failure
      } catch (...) {
        loop_failure = std::current_exception();
      }
      // A failure of the update replaces the loop's.
      if (restart_given) {
        ConexaoMySql->Execute(sql.mark_handled);
        status_.RequestsMarked();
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
    status_.FailureNoted(failure);
    host_.SetLOG(operation::kRestartBackupFailed, e.what());
  }
  // Disconnecting is skipped after a failure: the connection then stays open
  // for the next tick.  The report is still made on it.
  ReportToFleet();
  return false;
}

}  // namespace cvb
