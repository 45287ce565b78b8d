#pragma once

// The restart requests: every 2 minutes, a poll of the central database for
// restart requests of this installation's backup service, carried out
// between backup tasks; then the report of the installation's state to the
// central table, on the same connection (when FleetReportTable names one).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/main_loop.h"
#include "base/stop_flag.h"
#include "config/client_config.h"
#include "service/backup_service_host.h"
#include "service/service_status.h"

namespace cvb {

class MySqlClient;
class MySqlConnection;
class RegionalFormat;
class StatusBoard;
class FleetReportSource;
struct Settings;

// What the poll needs from the service it runs in, besides the backup
// service.
class RestartRequestsHost : public BackupServiceHost {
 public:
  // The configuration as it is now (this installation's entity and server).
  virtual ClientConfig Config() const = 0;
  // Is a backup task running in the backup database?
  virtual bool BackupTaskRunning() = 0;
};

class RestartRequests {
 public:
  // The timer (2 minutes, disabled) calls `on_tick`, which is to call
  // Tick().  `mysql` may be null (no client library): every tick then fails
  // to connect.  `report_source` fills the state report (not owned).
  RestartRequests(RestartRequestsHost& host, MainLoop& loop, MySqlClient* mysql,
                  const Settings& settings, RegionalFormat& regional, StatusBoard& status,
                  FleetReportSource& report_source, std::function<void()> on_tick);
  ~RestartRequests();
  RestartRequests(const RestartRequests&) = delete;
  RestartRequests& operator=(const RestartRequests&) = delete;

  // One tick of the poll (main thread).
  void Tick();
  // Connects and carries out the requests, noting in `result` and `failure`
  // what came of them.  True when the connection is to be closed.
  bool CarryOutRestartRequests(PollResult& result, std::string& failure);
  // Writes this installation's row; never fails the poll.
  void ReportToFleet();
  // What the report says comes from `source` (not owned; it must outlive
  // the component).
  void SetReportSource(FleetReportSource& source) { report_source_ = &source; }

  // Ends a conversation with the central server under way (any thread), so
  // that the main thread finishes its tick soon.  A tick then begins no
  // restart pass; one that has begun gives its start and marks the requests
  // (within the conversation's budget) before the conversation ends.  What a
  // stop ends is not logged: a stop writes no line.
  void Stop();
  // Is a connection to the central server open?
  bool Connected() const;

  bool Enabled() const { return timer_.Enabled(); }
  void Enable() { timer_.SetEnabled(true); }
  // The timer itself, for those who observe its ticks (the simulation).
  Timer& timer() { return timer_; }

 private:
  RestartRequestsHost& host_;
  Clock& clock_;
  const Settings& settings_;
  RegionalFormat& regional_;
  StatusBoard& status_;
  FleetReportSource* report_source_;
  // Whether the service is stopping, so that no pass begins; whether a pass
  // has stopped the backup service and its requests are still to be marked,
  // so that a stop leaves the conversation to the marking.
  bool Stopping() const;
  bool BeginPass();
  void EndPass();
  mutable std::mutex stop_mutex_;
  bool stopping_ = false;
  // Raised by Stop() too: it ends a pause of the wait for a task at once.
  StopFlag stop_flag_{clock_};
  bool restarting_ = false;

  std::unique_ptr<MySqlConnection> ConexaoMySql;
  // The report's failure last logged (main thread only), so that a failure
  // that repeats at every poll is logged once.
  std::string reported_fleet_failure_;
  Timer timer_;
};

}  // namespace cvb
