#include "service/restart_requests.h"

#include <exception>
#include <stdexcept>

#include "base/clock.h"
#include "clients/fleet_report_statement.h"
#include "clients/mysql_client.h"
#include "clients/restart_statements.h"
#include "config/settings.h"
#include "control/process_control.h"
#include "log/operation_names.h"
#include "service/central_database.h"
#include "service/status_board.h"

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
constexpr const char* kGoneMessage =
    "Processo do CvBackup não está em execução, fim da espera por término de tarefa";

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
      ConexaoMySql(mysql != nullptr ? mysql->NewConnection() : nullptr),
      timer_(loop, kSolReinicarInterval, false, std::move(on_tick)) {}

RestartRequests::~RestartRequests() = default;

void RestartRequests::Stop() {
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stopping_ = true;
    // A pass under way has stopped the backup service: it goes on to the start
    // and the marking, and EndPass ends the conversation after them.
    if (!restarting_ && ConexaoMySql) ConexaoMySql->Stop();
  }
  // Outside the lock: the flag wakes its pauses under the clock's own lock.
  stop_flag_.Raise();
}

bool RestartRequests::Stopping() const {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  return stopping_;
}

bool RestartRequests::BeginPass() {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  if (stopping_) return false;
  restarting_ = true;
  return true;
}

void RestartRequests::EndPass() {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  restarting_ = false;
  if (stopping_ && ConexaoMySql) ConexaoMySql->Stop();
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
  // What came of the tick, for the status: a failure unless set below.
  PollResult result = PollResult::kFailed;
  std::string failure;
  StatusScope ended([&] { status_.PollEnded(result, failure, timer_.Interval()); });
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
    const MySqlParams params = CentralDatabaseParams(settings_);
    // Connect, unless a connection left open by a failed tick is still alive.
    // A failure to connect is logged with the time and ends the tick.
    try {
      if (!ConexaoMySql) throw std::runtime_error("MySQL client not available");
      // One budget for all this tick says to the central server, from the
      // check of a connection left open to the closing (the marking after a
      // restart has one of its own).  It holds the main thread, and so the
      // watchdog, for a small part of the watchdog's period at most.
      ConexaoMySql->StartConversation(params.conversation_limit);
      if (!ConexaoMySql->Connected()) ConexaoMySql->Connect(params);
    } catch (const std::exception& e) {
      result = PollResult::kConnectFailed;
      failure = e.what();
      if (!Stopping()) {
        host_.SetLOG(operation::kRestartRequests,
                     CentralConnectFailureMessage(regional_, clock_.LocalNow(), e.what()));
      }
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
      //
      // While a task runs the loop looks at the backup process too: a process
      // that died in a task leaves the task's flag set, which only the
      // backup service clears, so the flag alone would hold the main thread
      // for good.  A process found gone ends the wait, with a line, and the
      // pass restarts the service.
      //
      // The service's stop begins no pass; a pass it finds under way gives
      // its start (the backup service must not stay down), skips the look 5 s
      // later and marks the requests at once.
      std::exception_ptr loop_failure;
      bool restart_given = false;
      bool in_pass = false;
      StatusScope pass_ended([&] {
        if (in_pass) EndPass();
      });
      try {
        bool Reiniciou = false;
        bool waiting = false;
        StatusScope wait_ended([&] {
          if (waiting) status_.TaskWaitEnded();
        });
        do {
          if (Stopping()) break;
          if (host_.BackupTaskRunning()) {
            if (host_.IsRunningProcess(image::kBackup)) {
              if (!waiting) {
                status_.TaskWaitBegan(TaskWaiter::kRestartRequest, 1);
              }
              waiting = true;
              stop_flag_.Pause(kTaskWaitPause);
              continue;
            }
            host_.SetLOG(operation::kRestartingBackup, kGoneMessage);
          }
          if (waiting) {
            status_.TaskWaitEnded();
          }
          waiting = false;
          if (!BeginPass()) break;
          in_pass = true;
          host_.StopBackup();
          clock_.Sleep(kStopToStart);
          host_.StartBackup();
          restart_given = true;
          host_.SetLOG(operation::kRestartingBackup,
                       "Loop de Tentaiva de reinicialização do CvBackup.");
          if (Stopping()) break;
          clock_.Sleep(kStartToCheck);
          Reiniciou = host_.IsRunningProcess(image::kBackup);
        } while (!Reiniciou);
      } catch (const ClockShutdown&) {
        throw;  // the test harness ending the process, not a failure
      } catch (...) {
        loop_failure = std::current_exception();
      }
      // A failure of the update replaces the loop's.  The marking has a
      // budget of its own: the restart it records has been given, and a
      // request left open would be carried out again.
      if (restart_given) {
        ConexaoMySql->StartConversation(params.conversation_limit);
        ConexaoMySql->Execute(sql.mark_handled);
        status_.RequestsMarked();
      }
      if (loop_failure) std::rethrow_exception(loop_failure);
      if (!restart_given) {
        throw std::runtime_error("The restart was not begun: the service is stopping");
      }
      result = PollResult::kCarriedOut;
    } else {
      result = PollResult::kNoRequests;
    }
    return true;
  } catch (const std::exception& e) {
    result = PollResult::kFailed;
    failure = e.what();
    // What the service's stop ended is not a failure to report.
    if (!Stopping()) {
      status_.FailureNoted(failure);
      host_.SetLOG(operation::kRestartBackupFailed, e.what());
    }
  }
  // Disconnecting is skipped after a failure: the connection then stays open
  // for the next tick.  The report is still made on it.
  ReportToFleet();
  return false;
}

}  // namespace cvb
