#pragma once

// A whole installation on the simulated clock, for the randomized simulation:
// the real service object and main loop over the fakes of tests/sim, with a
// central request table, observers in front of every platform interface the
// handlers use, and the invariants checked after every step.  The driver
// (simulation_test.cpp) applies the events of events.h to it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/main_loop.h"
#include "harness/fake_platform.h"
#include "harness/fakes.h"
#include "harness/sim_clock.h"
#include "nightly/nightly_restart.h"
#include "service/UMain.h"
#include "service/platform.h"

namespace cvb::test {

inline constexpr const char* kBackupImage = "CvBackup.exe";
inline constexpr const char* kServerImage = "CvClienteServidor.exe";
inline constexpr std::int32_t kEntity = 7;
// A quote in the server name: the statements must escape it.
inline constexpr const char* kServerName = "srv'07";
inline constexpr const char* kFirebirdPassword = "Fb-s3nha-Secreta";
inline constexpr const char* kMySqlPassword = "My-s3nha-Secreta";

// The clock the service object and its main loop see: the simulated clock,
// noting how long the main loop's thread has been held: asleep inside
// handlers (the main thread is then busy), or waiting past a timer's deadline
// (a late wake-up, as an overshooting timer gives).
class ObservedClock : public Clock {
 public:
  explicit ObservedClock(test::SimClock& inner) : inner_(inner) {}
  MonoTime Now() override { return inner_.Now(); }
  LocalTime LocalNow() override { return inner_.LocalNow(); }
  void Sleep(Millis duration) override;
  bool SleepUnless(Millis duration, const std::function<bool()>& wake) override;
  bool WaitUntil(const std::function<bool()>& pred, std::optional<MonoTime> deadline) override;
  void Update(const std::function<void()>& change) override { inner_.Update(change); }
  void AttachThread() override { inner_.AttachThread(); }
  void DetachThread() override { inner_.DetachThread(); }

  void SetLoopThread(std::thread::id id) { loop_thread_ = id; }
  bool OnLoopThread() const { return std::this_thread::get_id() == loop_thread_.load(); }
  // Simulated time the loop thread has been held so far (a sleep or a late
  // wait still going on counts up to now).
  Millis HeldSoFar();
  // Whether the loop thread sleeps inside a handler right now.
  bool LoopHeld();

 private:
  bool Held(Millis duration, const std::function<bool()>& sleep);

  test::SimClock& inner_;
  std::atomic<std::thread::id> loop_thread_{};
  std::mutex mutex_;
  Millis held_{0};
  std::optional<MonoTime> sleeping_since_;
  std::optional<MonoTime> waiting_past_;  // the deadline of the loop's wait
};

// The request table of the central database, answered through the fake
// central database (test::FakeMySql, which also takes the server away and
// loses the links made before).  Faults seen in the statements: a malformed
// one, a row of another installation touched, a report of another key, a
// report before the requests' question or before their marking on its link.
class CentralRequests {
 public:
  struct Row {
    int id;
    std::int32_t entity;
    std::string server;
    bool handled = false;
    MonoTime filed_at;
    std::optional<MonoTime> handled_at;
    // Time since filing in which nothing kept the service from handling it.
    Millis healthy{0};
  };
  explicit CentralRequests(Clock& clock) : clock_(clock) {}
  // Answers the statements that reach `db`.
  void Serve(test::FakeMySql& db);

  int File(std::int32_t entity, const std::string& server);
  std::vector<Row> Rows() const;
  // Adds `healthy` to every open row (the driver knows what counts).
  void AddHealthyTime(Millis healthy);
  // The faults seen so far, with those in the order of the statements that
  // reached `db` since the last look.
  std::vector<std::string> TakeFaults(const test::FakeMySql& db);
  // While set, the state report's table is missing: every report fails.
  void SetReportFails(bool fails);
  int Reports() const;

 private:
  std::size_t Query(const std::string& sql);
  void Execute(const std::string& sql);
  void Report(const std::string& sql);

  Clock& clock_;
  mutable std::mutex mutex_;
  std::vector<Row> rows_;
  std::vector<std::string> faults_;
  bool report_fails_ = false;
  int reports_ = 0;
  // The statements looked at so far, and per link whether the requests'
  // question was asked on it and a report followed.
  std::size_t sent_seen_ = 0;
  struct Link {
    bool asked = false;
    bool reported = false;
  };
  std::map<int, Link> links_;
};

// What went wrong, with the simulated time.
struct Violation {
  std::int64_t at_ms;
  std::string what;
};

class World {
 public:
  // Local time starts at `local_start`; the service is created and started at
  // t = 0.  `seed` draws how late each sleep and timer of the service ends.
  World(const LocalTime& local_start, std::uint64_t seed);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Lets time run to `t` (ms since the start), then checks the invariants.
  void RunTo(std::int64_t t);
  std::int64_t Now() { return clock_.Elapsed().count(); }
  // The earliest moment an observer wants to look at (a nightly check).
  std::optional<std::int64_t> NextObservation();

  // --- Events (test thread, between steps) ----------------------------------
  void Change(bool exe_folder, const std::string& relative_path);
  void SetTaskRunning(bool running);
  void SetFirebirdUp(bool up);
  void SetCentralUp(bool up) { fakes_.mysql_.SetUp(up); }
  void SetReportFails(bool fails) { requests_.SetReportFails(fails); }
  void FileRequest(std::int32_t entity, const std::string& server);
  void KillBackup();
  // The backup process dies in the middle of a backup task (a crash, a power
  // cut): its database keeps the task's flag set, since only the backup
  // service clears it, until the backup service starts again.
  void KillBackupInTask();
  // The central server trickles its answers (each just before the client's
  // time-out): every poll's conversation runs until its budget is spent.
  void SetCentralTrickles(bool trickles) {
    fakes_.mysql_.SetTrickle(trickles ? &observed_ : nullptr);
  }
  void SetToolMode(test::FailingTool::Mode mode);
  void SetStopDelay(Millis d) { system_.SetStopDelay(d); }
  // Starts of the application server take this long (0: as any service).
  void SetServerStartDelay(Millis d);
  void SetLogWritable(bool writable);
  // The machine stalls from `from` for `lasts` ms: every sleep and timer of
  // the service due meanwhile ends only then.  Only before the run begins
  // (RunTo), so that every wait already knows it.
  void AddStall(std::int64_t from, std::int64_t lasts);
  // The wall clock is set forward (> 0) or back by `delta` ms.
  void StepClock(std::int64_t delta);

  // Local midnights, in ms since the start, as the wall clock would meet them
  // without steps.
  const std::vector<std::int64_t>& Midnights() const { return midnights_; }
  bool TaskRunning() const { return task_running_; }
  bool CentralUp() const { return fakes_.mysql_.Up() && !fakes_.mysql_.Trickling(); }

  const std::vector<Violation>& violations() const { return violations_; }
  // What happened, for the report of a failing case.
  std::string Summary();
  // The service-control commands, the reports and the activity log's lines
  // (with their time of day) from `from` ms on: the story of a violation.
  std::string Trace(std::int64_t from);

 private:
  class Tool;
  friend class Tool;

  void Violate(const std::string& what);
  void Check();
  void CheckWatchdog();
  void CheckAbsence();
  // Simulated time within [from, to) in which the machine stalled.
  std::int64_t StalledBetween(std::int64_t from, std::int64_t to);
  void CheckRequests(Millis step);
  void CheckTexts();
  void Observe(std::int64_t t);
  // The midnights: a restart for each one the wall clock reached while the
  // service ran (judged once the bound after it has passed), never two.
  void ObserveMidnights(std::int64_t now);
  void ArmMidnight(std::int64_t midnight, std::int64_t crossed_at, std::int64_t local);
  std::optional<std::string> Excuse(std::int64_t crossed_at, std::int64_t until);
  void NightlyRestartBeginsLocked(std::int64_t now);
  // When the nightly thread's pause of a minute begun at `from` ends.
  std::int64_t PauseEnd(std::int64_t from);
  // How late a wait asked at `due` for `asked` ends (the clock's overshoot).
  Millis Overshoot(Millis asked, MonoTime due);
  // Whether the activity log could not be written at `t`.
  bool LogFailedAt(std::int64_t t) const;
  // Local time of day as ms since 1970-01-01 local.
  std::int64_t LocalMs();
  void OnTimer(const char* name, void (TCorvaneSistemasBackup_upt::*handler)());
  std::optional<std::string> Answer();
  // Notes a command to the application server; true when the world carries
  // it out itself (a slow start).
  bool OnServerCommand(const std::string& action, MonoTime at);
  std::uint32_t ServerPid();  // the first pid of the application server, 0 when none
  bool BackupVisible();

  // The one fake platform, on the simulated clock; the service object sees
  // it through the observers below (its clock and service-control tool).
  test::FakePlatform<test::SimClock> fakes_;
  test::SimClock& clock_ = fakes_.clock_;
  test::FakeEventLog& events_ = fakes_.events_;
  test::FakeRegional& regional_ = fakes_.regional_;
  test::FakeSystem& system_ = fakes_.system_;
  test::FakeFolderWatcher& folders_ = fakes_.folders_;
  const std::filesystem::path& dir_ = fakes_.dir_;
  Platform& platform_ = fakes_.platform_;
  ObservedClock observed_;
  CentralRequests requests_;
  std::unique_ptr<Tool> tool_;
  std::unique_ptr<MainLoop> loop_;
  std::unique_ptr<TCorvaneSistemasBackup_upt> svc_;

  // Written by the service's threads (under mutex_), read by the test thread.
  std::mutex mutex_;
  std::vector<Violation> violations_;
  std::string last_answer_ = "none";  // "S", "N", "error"
  // The task's flag left set by a backup process that died in a task.
  bool flag_left_set_ = false;
  std::vector<test::FakeSystem::Command> commands_;
  std::set<std::int64_t> observations_;
  int handler_depth_ = 0;
  std::map<std::string, std::int64_t> last_tick_;
  // The nightly restart as seen from outside.
  bool nightly_running_ = false;
  std::uint32_t nightly_pid_ini_ = 0;
  std::int64_t last_server_stop_ = -1, last_server_start_ = -1;
  // Nightly restarts begun, per local midnight (ms since 1970 local).
  std::map<std::int64_t, int> restarts_for_;
  Millis server_start_delay_{0};
  std::optional<std::int64_t> pending_server_start_;

  // Test thread only.
  bool task_running_ = false;
  bool firebird_up_ = true;
  test::FailingTool::Mode tool_mode_ = test::FailingTool::Mode::kWorks;
  std::optional<std::int64_t> absent_free_since_;
  Millis absent_held_at_start_{0};
  // Since when the backup process has been absent while the service-control
  // tool works, and whether that absence was found too long.
  std::optional<std::int64_t> absent_since_;
  bool absence_reported_ = false;
  std::size_t commands_seen_ = 0;
  std::size_t log_bytes_seen_ = 0;
  std::size_t events_seen_ = 0;
  std::size_t log_lines_ = 0;
  bool log_writable_ = true;
  std::set<int> reported_rows_;
  std::int64_t last_step_ = 0;
  std::vector<std::int64_t> midnights_;  // local midnights, in ms since the start
  std::int64_t last_local_ = 0;          // the local time at the previous look
  // A midnight the wall clock reached: a restart is owed for it by `judge_at`.
  struct Owed {
    std::int64_t midnight;  // ms since 1970 local
    std::int64_t crossed_at;
    std::int64_t judge_at;
  };
  std::optional<Owed> owed_;
  std::vector<std::pair<std::int64_t, std::int64_t>> log_unwritable_;  // [from, to)
  std::vector<std::int64_t> steps_;                                    // when the clock stepped
  std::set<std::int64_t> excused_;  // midnights whose missed restart was excused
  int midnights_judged_ = 0, midnights_excused_ = 0, midnights_skipped_ = 0;

  // How late waits end: fixed before the run, read by every thread.
  const std::uint64_t seed_;
  std::mutex stall_mutex_;
  std::vector<std::pair<std::int64_t, std::int64_t>> stalls_;  // [from, to)
};

}  // namespace cvb::test
