#include "simulation/events.h"

#include <algorithm>
#include <cstdint>

namespace cvb::test {

namespace {

constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kMinute = 60 * kSecond;
// The longest step between two looks at the world.
constexpr std::int64_t kMaxStep = 5 * kSecond;
// The stop and start delay of a service that behaves.
constexpr std::int64_t kNormalDelay = 2 * kSecond;

// A burst of changes anywhere in one watched folder's tree: a copy of 1 to
// 20 files, some of them deep in subfolders, a moment apart.
void Burst(Scenario& s, bool exe_folder) {
  const int files = static_cast<int>(s.random().Between(1, 20));
  std::int64_t at = s.Now();
  for (int i = 0; i < files; ++i) {
    std::string path;
    const int depth = static_cast<int>(s.random().Between(0, 4));
    for (int d = 0; d < depth; ++d) path += "sub" + std::to_string(s.random().Between(0, 3)) + "/";
    path += "file" + std::to_string(i) + (exe_folder ? ".dll" : ".sql");
    s.At(at, [&s, exe_folder, path] { s.world().Change(exe_folder, path); });
    at += s.random().Between(0, 3 * kSecond);
  }
}

void BackupTask(Scenario& s) {
  s.ForAWhile("task", s.random().Between(1 * kMinute, 25 * kMinute),
              [&s](bool on) { s.world().SetTaskRunning(on); });
}

// A task during which the backup process dies (a crash, a power cut): the
// task's flag stays set in the backup database until the backup service runs
// again, whatever the task's own end.
void BackupDiesInTask(Scenario& s) {
  const std::int64_t lasts = s.random().Between(1 * kMinute, 25 * kMinute);
  s.ForAWhile("task", lasts, [&s](bool on) { s.world().SetTaskRunning(on); });
  s.At(s.Now() + s.random().Between(0, lasts - 1), [&s] { s.world().KillBackupInTask(); });
}

void FirebirdAway(Scenario& s) {
  s.ForAWhile("firebird", s.random().Between(30 * kSecond, 30 * kMinute),
              [&s](bool away) { s.world().SetFirebirdUp(!away); });
}

void MySqlAway(Scenario& s) {
  s.ForAWhile("mysql", s.random().Between(30 * kSecond, 40 * kMinute),
              [&s](bool away) { s.world().SetCentralUp(!away); });
}

void MySqlTrickles(Scenario& s) {
  s.ForAWhile("mysql trickles", s.random().Between(1 * kMinute, 40 * kMinute),
              [&s](bool on) { s.world().SetCentralTrickles(on); });
}

void ToolFails(Scenario& s) {
  s.ForAWhile("tool fails", s.random().Between(30 * kSecond, 15 * kMinute), [&s](bool on) {
    s.world().SetToolMode(on ? test::FailingTool::Mode::kIgnored : test::FailingTool::Mode::kWorks);
  });
}

void ToolCannotRun(Scenario& s) {
  s.ForAWhile("tool cannot run", s.random().Between(30 * kSecond, 15 * kMinute), [&s](bool on) {
    s.world().SetToolMode(on ? test::FailingTool::Mode::kCannotRun
                             : test::FailingTool::Mode::kWorks);
  });
}

void SlowStop(Scenario& s) {
  const std::int64_t delay = s.random().Between(20 * kSecond, 3 * kMinute);
  s.ForAWhile("slow stop", s.random().Between(5 * kMinute, 30 * kMinute),
              [&s, delay](bool on) { s.world().SetStopDelay(Millis(on ? delay : kNormalDelay)); });
}

void LogFails(Scenario& s) {
  const std::int64_t lasts = s.random().Between(10 * kSecond, 10 * kMinute);
  s.ForAWhile("log fails", lasts, [&s](bool on) { s.world().SetLogWritable(!on); });
}

// The wall clock is set: a time synchronisation, a virtual machine resumed.
void ClockSteps(Scenario& s) {
  const std::int64_t by = s.random().Between(1 * kSecond, 10 * kMinute);
  s.world().StepClock(s.random().Chance(0.5) ? by : -by);
}

const std::vector<EventKind> kTable = {
    {"changes in the executables folder", 10, [](Scenario& s) { Burst(s, true); }},
    {"changes in the scripts folder", 6, [](Scenario& s) { Burst(s, false); }},
    {"a backup task runs for 1 to 25 minutes", 8, BackupTask},
    {"the Firebird server is away for 30 s to 30 minutes", 3, FirebirdAway},
    {"the MySQL server is away for 30 s to 40 minutes", 3, MySqlAway},
    {"a restart request for this installation", 6,
     [](Scenario& s) { s.world().FileRequest(kEntity, kServerName); }},
    {"a restart request for another server name", 3,
     [](Scenario& s) { s.world().FileRequest(kEntity, "srv'070"); }},
    {"a restart request for another entity", 3,
     [](Scenario& s) { s.world().FileRequest(kEntity + 1, kServerName); }},
    {"the backup process is killed", 4, [](Scenario& s) { s.world().KillBackup(); }},
    {"the service-control tool fails for 30 s to 15 minutes", 2, ToolFails},
    {"the service-control tool cannot be run for 30 s to 15 minutes", 2, ToolCannotRun},
    {"services stop only after 20 s to 3 minutes, for 5 to 30 minutes", 2, SlowStop},
    {"the activity log cannot be written for 10 s to 10 minutes", 2, LogFails},
    {"the wall clock is set forward or back by 1 s to 10 minutes", 3, ClockSteps},
    {"nothing", 4, [](Scenario&) {}},
    {"the backup process dies in a backup task, its flag left set until it starts again", 3,
     BackupDiesInTask},
    {"the MySQL server trickles its answers for 1 to 40 minutes", 2, MySqlTrickles},
};

}  // namespace

const std::vector<EventKind>& EventTable() { return kTable; }

void Scenario::At(std::int64_t at, std::function<void()> action) {
  schedule_.emplace(std::max(at, Now()), std::move(action));
}

void Scenario::ForAWhile(const std::string& kind, std::int64_t duration,
                         const std::function<void(bool)>& apply) {
  if (active_[kind]++ == 0) apply(true);
  At(Now() + duration, [this, kind, apply] {
    if (--active_[kind] == 0) apply(false);
  });
}

void Scenario::Run(std::int64_t end, std::map<std::string, int>& drawn, bool stop_at_violation) {
  int total = 0;
  for (const EventKind& e : kTable) total += e.weight;
  // The machine stalls (every sleep and timer due meanwhile ends with the
  // stall): a few times anywhere, and on some nights around midnight, some
  // of them longer than the nightly restart waits for a late pass.
  const std::int64_t stalls = random_.Between(0, 3);
  for (std::int64_t i = 0; i < stalls; ++i) {
    world_.AddStall(random_.Between(kMinute, end), random_.Between(5 * kSecond, 90 * kSecond));
    ++drawn["the machine stalls for 5 to 90 s"];
  }
  for (const std::int64_t midnight : world_.Midnights()) {
    if (midnight >= end || !random_.Chance(0.3)) continue;
    world_.AddStall(midnight + random_.Between(-5 * kSecond, 20 * kSecond),
                    random_.Between(5 * kSecond, 90 * kSecond));
    ++drawn["the machine stalls around midnight for 5 to 90 s"];
  }
  // The wall clock set forward or back around some midnights.
  for (const std::int64_t midnight : world_.Midnights()) {
    if (midnight >= end || !random_.Chance(0.3)) continue;
    const std::int64_t by = random_.Between(1 * kSecond, 5 * kMinute);
    const std::int64_t step = random_.Chance(0.5) ? by : -by;
    At(midnight + random_.Between(-90 * kSecond, 90 * kSecond), [this, step, &drawn] {
      ++drawn["the wall clock is set forward or back around midnight"];
      world_.StepClock(step);
    });
  }
  // Midnights with the application server slow to come back: on some nights
  // every start takes longer than the nightly restart's minute.
  for (const std::int64_t midnight : world_.Midnights()) {
    if (midnight >= end || !random_.Chance(0.5)) continue;
    const std::int64_t delay = random_.Between(70 * kSecond, 5 * kMinute);
    const std::int64_t lasts = random_.Between(10 * kMinute, 30 * kMinute);
    At(midnight - 10 * kSecond, [this, delay, lasts, &drawn] {
      ++drawn["midnight with the application server slow to come back"];
      ForAWhile("slow start", lasts,
                [this, delay](bool on) { world_.SetServerStartDelay(Millis(on ? delay : 0)); });
    });
  }
  // The state report's table missing for 1 to 60 minutes, 0 to 3 times:
  // drawn from a generator of its own (seeded from a copy of the case's), so
  // that the stories of the case numbers drawn before the report existed
  // stay as they were.
  CaseRandom own(static_cast<std::uint64_t>(CaseRandom(random_).Between(0, INT64_MAX)) ^
                 0x5eedf1ee7ULL);
  const std::int64_t missing = own.Between(0, 3);
  for (std::int64_t i = 0; i < missing; ++i) {
    const std::int64_t from = own.Between(0, end);
    const std::int64_t lasts = own.Between(1 * kMinute, 60 * kMinute);
    At(from, [this, lasts, &drawn] {
      ++drawn["the state report's table is missing for 1 to 60 minutes"];
      ForAWhile("report table missing", lasts, [this](bool on) { world_.SetReportFails(on); });
    });
  }
  for (std::int64_t next = Now(); next < end;) {
    const std::int64_t gap = random_.Between(0, 15 * kMinute);
    next += gap;
    At(next, [this, total, &drawn] {
      std::int64_t pick = random_.Between(0, total - 1);
      for (const EventKind& e : kTable) {
        if ((pick -= e.weight) < 0) {
          ++drawn[e.name];
          e.happen(*this);
          break;
        }
      }
    });
  }
  while (Now() < end) {
    std::int64_t next = std::min(end, Now() + kMaxStep);
    if (!schedule_.empty()) next = std::min(next, schedule_.begin()->first);
    if (const auto seen = world_.NextObservation()) next = std::min(next, std::max(*seen, Now()));
    world_.RunTo(next);
    if (stop_at_violation && !world_.violations().empty()) return;
    while (!schedule_.empty() && schedule_.begin()->first <= Now()) {
      auto action = std::move(schedule_.begin()->second);
      schedule_.erase(schedule_.begin());
      action();
    }
  }
}

}  // namespace cvb::test
