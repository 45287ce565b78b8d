#pragma once

// The scenario driver of the tests that run the real executable, on Linux
// (tests/integration, with a stand-in service-control tool) and under Wine's
// service manager (tests/wine_e2e): the steps of a scenario and the waits
// between them, written once over what differs between the two, the
// ScenarioPlatform an installation of each platform implements.
//
// Every wait is bounded and looks for something the service guarantees (a
// log line, a command, a process), never for one interleaving of the
// processes (tests/harness/log_pattern.h says why); the limits are the service's
// time scaled, plus the platform's slack for real processes on a busy machine.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "harness/log_lines.h"
#include "harness/log_pattern.h"

namespace cvb::test {

inline const std::string kStopBackup = "stop CorvaneSistemasBackup";
inline const std::string kStartBackup = "start CorvaneSistemasBackup";
inline const std::string kStopServer = "stop CorvaneSistemasClientServer";
inline const std::string kStartServer = "start CorvaneSistemasClientServer";

// The client configuration's ENT_CODIGO and IP_HTTP of every installation:
// kEntity on Linux, kWineEntity under Wine, so that the two platforms' tests
// can run at the same time against the one central test server.
inline constexpr int kEntity = 7;
inline constexpr int kWineEntity = 17;
inline const std::string kServerName = "SRVTESTE";

// The two sibling services the service looks after.
enum class Sibling { kBackup, kServer };
// The two watched folders: the executables' and the database scripts'.
enum class Watched { kExecutables, kDatabase };
// A process id; 0 stands for none.
using Pid = std::uint64_t;

// One installation of the real executable on one platform, with its two
// stand-in siblings, its activity log and the record of the commands the
// siblings received.
class ScenarioPlatform {
 public:
  virtual ~ScenarioPlatform() = default;

  // Real time that `service_ms` of the service's time take (the TimeScale
  // setting), for limits.
  virtual std::chrono::milliseconds Real(long long service_ms) const = 0;
  // What real processes may take beyond the service's time on a busy
  // machine (a start, a stop, a command carried out).
  virtual std::chrono::milliseconds Slack() const = 0;
  // The real time that must pass without change before the installation
  // counts as settled, beyond the service's own periods.
  virtual std::chrono::milliseconds QuietMargin() const = 0;

  // Starts a sibling the way its platform does and waits until it runs; the
  // command record holds only what comes after.
  virtual void StartSibling(Sibling sibling) = 0;
  // The running sibling's process id, 0 when it does not run.
  virtual Pid SiblingPid(Sibling sibling) const = 0;
  // Ends a sibling behind the service's back (a crash, an administrator's
  // stop); returns how many commands the record gains by it.
  virtual std::size_t StopSiblingByHand(Sibling sibling) = 0;

  // Starts the service (returns once it was started, not waiting for its
  // log), asks it to stop, waits for its process to end (its exit status).
  virtual void StartTheService() = 0;
  virtual bool ServiceRunning() const = 0;
  virtual void RequestServiceStop() = 0;
  virtual std::optional<int> WaitForServiceExit(std::chrono::milliseconds limit) = 0;
  // Whether the service watches both watched folders: a change made from
  // then on reaches it.
  virtual bool WatchesInPlace() const = 0;

  // What the backup database answers from now on: a task in progress or not.
  virtual void SetTaskRunning(bool running) = 0;
  // A file landing in a watched folder in one step, as a copy program's final
  // rename does, so that one file gives one change.
  virtual void DropFile(Watched folder, const std::string& name) = 0;

  // The activity log as UTF-8.
  virtual std::string LogText() const = 0;
  // The commands the siblings received since the test started them, as
  // "stop CorvaneSistemasBackup", ...
  virtual std::vector<std::string> Commands() const = 0;
  // What the service wrote besides its log, for a failure's message.
  virtual std::string Diagnostics() const { return {}; }
};

// Polls `done` every 50 ms until it holds or `limit` has passed (real
// processes only).
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// How many whole lines (ended by CR LF) a text holds.
std::size_t CrLfLines(const std::string& text);

// A tally of `stops` stops and `starts` starts of the backup service (a zero
// count is left out).
Tally BackupCommands(std::size_t stops, std::size_t starts);

// The steps and waits of a scenario on one installation.
class Scenario {
 public:
  explicit Scenario(ScenarioPlatform& platform) : p_(platform) {}

  ScenarioPlatform& platform() const { return p_; }

  // Both siblings running, the service started, its configuration read and
  // its folder watches in place; fails the current test otherwise.
  void StartAll();
  // The service started and its first log line there.
  void StartTheService();
  // Waits for the watches the start-up step (3 s of the service's time after
  // the start) sets up on both watched folders.
  void WaitForWatches();

  std::chrono::milliseconds Real(long long service_ms) const { return p_.Real(service_ms); }
  // Real(service_ms) plus the platform's slack.
  std::chrono::milliseconds Within(long long service_ms) const;

  std::vector<LogLine> Log() const { return ParseLog(p_.LogText()); }
  // Waits until the log has at least `lines` lines / the record at least
  // `commands` commands.
  bool WaitForLog(std::size_t lines, std::chrono::milliseconds limit) const;
  bool WaitForCommands(std::size_t commands, std::chrono::milliseconds limit) const;
  // Waits until the sibling runs as a process other than `old` (0: any).
  bool WaitForNewSibling(Sibling sibling, Pid old, std::chrono::milliseconds limit) const;

  // Waits until neither the log nor the commands change for `quiet` of real
  // time (ten minutes at most: a failure then).
  void Settle(std::chrono::milliseconds quiet) const;
  // Waits until the backup service runs and, from then on, nothing more
  // happens for `quiet`: the end state a scenario judges.
  void SettleRunning(std::chrono::milliseconds quiet) const;
  // SettleRunning for `service_ms` of the service's time plus the margin.
  void SettleRunningFor(long long service_ms) const;

 private:
  ScenarioPlatform& p_;
};

}  // namespace cvb::test
