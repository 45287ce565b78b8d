#pragma once

// What the running service is doing, as one plain value: what `/status`
// shows, systemd's status line sums up and a report to the central database
// can carry.  Every time is the service clock's local time; addresses are
// masked as in the activity log; no password is ever held here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"

namespace cvb {

// One of the two watched update folders.
struct WatchedFolderStatus {
  std::string role;  // "executáveis" or "scripts"
  std::string path;
  bool watched = false;
  // System watches the folder's watch holds (one per folder on Linux).
  std::size_t watches = 0;
};

// The last change seen in a watched folder and what came of it.
enum class ChangeOutcome { kNone, kHandling, kBackupStopped, kBackupStarted, kFailed };

struct ChangeStatus {
  std::optional<LocalTime> seen;
  ChangeOutcome outcome = ChangeOutcome::kNone;
  std::optional<LocalTime> done;
};

// A handler that waits for the backup task to end before it stops the backup
// service.
enum class TaskWaiter { kFolderChange, kRestartRequest };

struct TaskWaitStatus {
  bool waiting = false;
  TaskWaiter waiter = TaskWaiter::kFolderChange;
  std::optional<LocalTime> since;
  int questions = 0;  // questions to the backup database in this wait
};

// The last question to the backup database.
struct ProbeStatus {
  std::optional<LocalTime> at;
  bool task_running = false;
  std::string failure;  // empty when the question was answered
};

// The poll of the central database for restart requests.
enum class PollResult { kNotYet, kRunning, kNoRequests, kCarriedOut, kConnectFailed, kFailed };

struct PollStatus {
  std::optional<LocalTime> last_tick;
  PollResult result = PollResult::kNotYet;
  std::string failure;  // with kConnectFailed and kFailed, masked
  std::optional<LocalTime> next_due;
  int carried_out = 0;  // restarts carried out on request since the start
};

// The nightly restart of the application server.
struct NightlyStatus {
  std::optional<LocalTime> next_midnight;
  bool in_progress = false;
  std::optional<LocalTime> last_at;  // when the last restart began
  int attempts = 0;
  std::uint32_t old_pid = 0;
  std::uint32_t new_pid = 0;  // 0 while the restart is under way
};

// The backup watchdog.
struct WatchdogStatus {
  int starts = 0;  // starts of the backup service since the service's start
  std::optional<LocalTime> last_start;
};

// A sibling service's process as last looked up.
struct SiblingStatus {
  std::string service;
  std::string image;
  std::uint32_t pid = 0;  // 0: not running
};

struct ServiceStatus {
  std::string version;
  std::string platform;
  std::uint32_t pid = 0;
  LocalTime now{};
  std::optional<LocalTime> started;
  std::string settings_path;
  std::string config_path;
  std::string central_server;  // masked
  std::vector<WatchedFolderStatus> folders;
  ChangeStatus change;
  // The last stop of the backup service for an update (a folder change).
  std::optional<LocalTime> last_update_stop;
  TaskWaitStatus task_wait;
  ProbeStatus probe;
  PollStatus poll;
  NightlyStatus nightly;
  WatchdogStatus watchdog;
  std::vector<SiblingStatus> siblings;
  int event_log_failures = 0;
  // The last failure the service met (a probe, a poll, a handler), masked;
  // empty: none since the start.
  std::string last_failure;
};

// How long after `from` `to` is, on the calendar.
Millis LocalBetween(const LocalTime& from, const LocalTime& to);
// `t` moved on by `d` on the calendar (local time, no time zone).
LocalTime LocalAfter(const LocalTime& t, Millis d);
// The midnight that begins the day after `t`.
LocalTime NextMidnight(const LocalTime& t);

}  // namespace cvb
