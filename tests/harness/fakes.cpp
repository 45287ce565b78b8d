/*
 * Simulates the event log, regional formats, processes and services, folder watches, Firebird and
 * MySQL for tests. Tests set up state and scripts on one side, while the code under test calls the
 * platform interfaces on the other, possibly from other threads. The system, Firebird and MySQL
 * fakes guard their state with a mutex and call visitors and scripted handlers after releasing it;
 * the folder watcher changes its state inside the clock's Update instead. Delays are kept as times
 * on the given clock and compared with its present time at each look, so no fake needs a thread of
 * its own.
 */
#include "harness/fakes.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>

namespace cvb::test {

void FakeEventLog::Error(const std::string& source, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back({source, text});
}

std::vector<FakeEventLog::Entry> FakeEventLog::Entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

std::string FakeRegional::ShortDate(const LocalTime& t) {
  char buf[32];
  // Day 5, month 3 of 2024 gives "05/03/2024".
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", t.day, t.month, t.year);
  return buf;
}

std::string FakeRegional::LongTime(const LocalTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return buf;
}

// --- FakeSystem ---

void FakeSystem::AddService(const std::string& service, const std::string& image) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second call for the same service replaces its image; processes already listed keep the old
  // one.
  images_[service] = image;
}

std::uint32_t FakeSystem::StartProcess(const std::string& image, bool privileged) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint32_t pid = next_pid_++;
  processes_.push_back({pid, image, clock_.Now(), std::nullopt, privileged});
  return pid;
}

void FakeSystem::StartProcessAs(std::uint32_t pid, const std::string& image, bool privileged) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Clears out processes whose end has come, so that their pids can be taken again.
  ApplyTimeLocked();
  if (std::any_of(processes_.begin(), processes_.end(),
                  [&](const Process& p) { return p.pid == pid; })) {
    throw std::logic_error("FakeSystem: pid " + std::to_string(pid) + " is in use");
  }
  processes_.push_back({pid, image, clock_.Now(), std::nullopt, privileged});
  // With next_pid_ at 100, taking pid 500 moves it to 501; taking pid 50 leaves it at 100.
  next_pid_ = std::max(next_pid_, pid + 1);  // later processes take fresh pids
}

void FakeSystem::KillProcess(std::uint32_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Gone at once, without the stop delay.
  std::erase_if(processes_, [&](const Process& p) { return p.pid == pid; });
}

void FakeSystem::KillImage(const std::string& image) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Also removes processes whose start is still pending, privileged or not.
  std::erase_if(processes_, [&](const Process& p) { return p.image == image; });
}

void FakeSystem::SetStopDelay(Millis d) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts for later stops only: Run has already fixed the end time of processes being stopped.
  stop_delay_ = d;
}

void FakeSystem::SetStartDelay(Millis d) {
  std::lock_guard<std::mutex> lock(mutex_);
  start_delay_ = d;
}

void FakeSystem::SetBroken(const std::string& service, bool broken) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (broken) {
    // Start commands for a broken service are still recorded but start nothing.
    broken_.insert(service);
  } else {
    broken_.erase(service);
  }
}

void FakeSystem::SetStubborn(const std::string& service, bool stubborn) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stubborn) {
    // Stop commands for a stubborn service are still recorded but end nothing.
    stubborn_.insert(service);
  } else {
    stubborn_.erase(service);
  }
}

std::vector<FakeSystem::Command> FakeSystem::Commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::vector<std::string> FakeSystem::CommandTexts() const {
  std::vector<std::string> out;
  // Commands() takes the mutex itself, so this method must not hold it. Each text starts with a
  // blank: " stop Name".
  for (const Command& c : Commands()) out.push_back(" " + c.action + " " + c.service);
  return out;
}

// The caller holds mutex_. A process is gone from the very moment of vanishes_at, not only after
// it.
void FakeSystem::ApplyTimeLocked() {
  const MonoTime now = clock_.Now();
  std::erase_if(processes_,
                [&](const Process& p) { return p.vanishes_at && *p.vanishes_at <= now; });
}

std::vector<std::uint32_t> FakeSystem::Pids(const std::string& image) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const MonoTime now = clock_.Now();
  std::vector<std::uint32_t> out;
  for (const Process& p : processes_) {
    // Being const, this cannot drop ended processes as ApplyTimeLocked does, so it filters them by
    // the same rule.
    if (p.image == image && p.appears_at <= now && !(p.vanishes_at && *p.vanishes_at <= now)) {
      out.push_back(p.pid);
    }
  }
  return out;
}

void FakeSystem::Walk(const std::function<bool(std::uint32_t, std::string_view)>& visit) {
  // Visitors get a copy taken under the lock, so they may call back into this fake without a
  // deadlock.
  std::vector<Process> snapshot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ApplyTimeLocked();
    const MonoTime now = clock_.Now();
    for (const Process& p : processes_) {
      if (p.appears_at <= now) snapshot.push_back(p);
    }
  }
  // StartProcessAs can add pids out of order, so list order is not pid order.
  std::sort(snapshot.begin(), snapshot.end(),
            [](const Process& a, const Process& b) { return a.pid < b.pid; });
  for (const Process& p : snapshot) {
    if (!visit(p.pid, p.image)) return;
  }
}

void FakeSystem::Look(std::uint32_t pid, const std::function<void(std::string_view)>& visit) {
  std::optional<std::string> image;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ApplyTimeLocked();
    const MonoTime now = clock_.Now();
    for (const Process& p : processes_) {
      if (p.pid == pid && p.appears_at <= now) image = p.image;
    }
  }
  // An unknown, ended or not yet visible pid leads to no call at all.
  if (image) visit(*image);
}

bool FakeSystem::Privileged(std::uint32_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  ApplyTimeLocked();
  const MonoTime now = clock_.Now();
  return std::any_of(processes_.begin(), processes_.end(), [&](const Process& p) {
    return p.pid == pid && p.appears_at <= now && p.privileged;
  });
}

void FakeSystem::Run(const std::string& action, const std::string& service) {
  std::lock_guard<std::mutex> lock(mutex_);
  ApplyTimeLocked();
  const MonoTime now = clock_.Now();
  // Recorded before the service is looked up, so commands for unknown services show in Commands()
  // too.
  commands_.push_back({now, action, service});
  auto image = images_.find(service);
  if (image == images_.end()) return;
  // The service's own processes are the privileged ones: a user's program of
  // the same name is neither stopped nor taken for the running service.
  if (action == "stop" && !stubborn_.contains(service)) {
    // Marks the end instead of removing: a stop at second 10 with a delay of 3 s ends the process
    // at 13. A second stop at 12 leaves 13 in place, as vanishes_at is already set.
    for (Process& p : processes_) {
      if (p.image == image->second && p.privileged && !p.vanishes_at) {
        p.vanishes_at = now + stop_delay_;
      }
    }
  } else if (action == "start" && !broken_.contains(service)) {
    // A process already being stopped does not count as running, so a start during the stop delay
    // adds a new one beside it. A process still waiting to appear does count, so two quick starts
    // add only one.
    const bool running = std::any_of(processes_.begin(), processes_.end(), [&](const Process& p) {
      return p.image == image->second && p.privileged && !p.vanishes_at;
    });
    if (!running)
      processes_.push_back({next_pid_++, image->second, now + start_delay_, std::nullopt});
  }
}

// --- FakeFolderWatcher ---

namespace {
bool IsBelow(const std::string& path, const std::string& root) {
  // The character after the root must be a separator; otherwise "/data/ab" would pass as lying
  // below "/data/a".
  return path == root ||
         (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
          (path[root.size()] == '/' ||
           path[root.size()] == static_cast<char>(std::filesystem::path::preferred_separator)));
}

// One watch handed to the code under test. Its state is shared with the watcher, which sets
// `pending` and `ended` from the test's side and keeps the state after this object has gone.
class FakeWatch : public DirectoryWatch {
 public:
  FakeWatch(Clock& clock, std::shared_ptr<FakeFolderWatcher::WatchState> state)
      : clock_(clock), state_(std::move(state)) {}
  ~FakeWatch() override { Cancel(); }
  bool WaitForChange() override {
    bool changed = false;
    // No deadline: only a change or the end of the watch lets the caller go on.
    clock_.WaitUntil([&] { return state_->pending || state_->ended; }, std::nullopt);
    clock_.Update([&] {
      // The end wins over a pending change. Clearing `pending` makes several changes before one
      // wait count as a single one.
      changed = state_->pending && !state_->ended;
      state_->pending = false;
    });
    return changed;
  }
  void Cancel() override {
    // Nothing resets `ended`, so later waits return false at once and a repeated Cancel changes
    // nothing.
    clock_.Update([&] { state_->ended = true; });
  }

 private:
  Clock& clock_;
  std::shared_ptr<FakeFolderWatcher::WatchState> state_;
};
}  // namespace

void FakeFolderWatcher::AddDirectory(const std::string& path) {
  clock_.Update([&] { dirs_.insert(path); });
}

void FakeFolderWatcher::RemoveDirectory(const std::string& path) {
  clock_.Update([&] {
    // Takes the folders below along. Their watches end for good: adding the folder again does not
    // revive them, a new Watch is needed.
    std::erase_if(dirs_, [&](const std::string& d) { return IsBelow(d, path); });
    for (auto& w : watches_) {
      if (IsBelow(w->path, path)) w->ended = true;
    }
  });
}

void FakeFolderWatcher::Change(const std::string& path) {
  clock_.Update([&] {
    for (auto& w : watches_) {
      // The changed path is tested against the watched folder, so a change to "/a/b/c" wakes
      // watches on "/a/b" and "/a".
      if (!w->ended && IsBelow(path, w->path)) w->pending = true;
    }
  });
}

void FakeFolderWatcher::RefuseWatch(const std::string& path, bool refuse) {
  clock_.Update([&] {
    if (refuse) {
      // Only later calls of Watch are refused; watches already open go on.
      refused_.insert(path);
    } else {
      refused_.erase(path);
    }
  });
}

int FakeFolderWatcher::ActiveWatches(const std::string& path) const {
  int n = 0;
  // Update is not const, hence the cast; the lambda only reads. Watches count by exact path, not
  // by folders above or below.
  const_cast<Clock&>(clock_).Update([&] {
    for (const auto& w : watches_) n += (w->path == path && !w->ended) ? 1 : 0;
  });
  return n;
}

bool FakeFolderWatcher::IsDirectory(const std::string& path) {
  bool found = false;
  clock_.Update([&] { found = dirs_.contains(path); });
  return found;
}

std::unique_ptr<DirectoryWatch> FakeFolderWatcher::Watch(const std::string& path) {
  bool refused = false;
  auto state = std::make_shared<WatchState>();
  state->path = path;
  clock_.Update([&] {
    refused = refused_.contains(path);
    // Registered before the watch is returned, so a change ahead of the first WaitForChange is
    // kept as pending.
    if (!refused) watches_.push_back(state);
  });
  if (refused) throw std::runtime_error("The watch of \"" + path + "\" was refused");
  return std::make_unique<FakeWatch>(clock_, state);
}

// --- FakeFirebird ---

void FakeFirebird::SetAnswer(Answer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = std::move(answer);
}

void FakeFirebird::TaskRunsUntil(MonoTime until) {
  // The clock is read at each query, not now: with `until` at second 30, a query at 29 answers "S"
  // and one at 30 answers "N". Replaces an answer set earlier.
  SetAnswer([this, until](const FirebirdAttachment&) -> std::optional<std::string> {
    return clock_.Now() < until ? "S" : "N";
  });
}

std::vector<MonoTime> FakeFirebird::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::optional<std::string> FakeFirebird::QueryFirstValue(const FirebirdAttachment& attachment,
                                                         const std::string&) {
  Answer answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(clock_.Now());
    // Copied so that it runs without the lock: an answer may take its time or call SetAnswer.
    answer = answer_;
  }
  // Without a scripted answer, the reply is that of a task not running.
  if (!answer) return std::string("N");
  return answer(attachment);
}

// --- FakeMySql ---

std::string BackslashEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    // O'Neil becomes O\'Neil, and a single backslash becomes two.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A client link whose own fields are guarded by the mutex of the FakeMySql it came from. The
// FakeMySql must outlive it, since the destructor still updates the count of open links there.
// Statements pass through Converse, Send, the scripted handler and Succeeded, in that order.
class FakeMySqlConnection : public MySqlConnection {
 public:
  explicit FakeMySqlConnection(FakeMySql& db) : db_(db) {}
  ~FakeMySqlConnection() override { Disconnect(); }
  void StartConversation(std::chrono::milliseconds limit) override {
    std::lock_guard<std::mutex> lock(db_.mutex_);
    db_.conversations_.push_back(limit);
    // Renews the budget only; a Stop made earlier stays in force.
    limit_ = limit;
    left_ = limit;
  }
  void Stop() override {
    std::lock_guard<std::mutex> lock(db_.mutex_);
    ++db_.stops_;
    // Only sets the flag. A call held in Converse sees it once its sleep is over, other calls at
    // their next check.
    stopped_ = true;
  }
  bool Connected() override {
    {
      std::lock_guard<std::mutex> lock(db_.mutex_);
      // Notices here that the server went down or was restarted since the connect, and gives up
      // the link.
      if (connected_ && !AliveLocked()) DropLocked();
      if (!connected_) return false;
      // Right after the connect the link is known to be alive; later a look
      // at it is a round trip, as the real client's ping.
      if (std::exchange(fresh_, false)) return true;
    }
    // Raises instead of returning false when the conversation is over or the server trickles.
    Converse();
    return true;
  }
  void Connect(const MySqlParams& params) override {
    std::function<void()> on_connect;
    {
      std::lock_guard<std::mutex> lock(db_.mutex_);
      ThrowWhenOverLocked();
      // Counted before the server's state is looked at, so refused attempts show in Connects() as
      // well.
      ++db_.connects_;
      if (!db_.up_) {
        throw std::runtime_error("Can't connect to MySQL server on '" + params.host + "' (111)");
      }
      on_connect = db_.script_.on_connect;
    }
    // Runs unlocked, so the handler may call SetUp or other methods of the fake. If it raises, the
    // connect fails and the link state stays as it was.
    if (on_connect) on_connect();
    std::lock_guard<std::mutex> lock(db_.mutex_);
    // A connect over an open link first takes the old one off the count, which would otherwise
    // never return to zero.
    if (connected_) DropLocked();
    ++db_.connected_;
    connected_ = true;
    fresh_ = true;
    generation_ = db_.generation_;
    link_ = ++db_.links_;
  }
  void Disconnect() override {
    std::lock_guard<std::mutex> lock(db_.mutex_);
    DropLocked();
  }
  std::size_t QueryRowCount(const std::string& sql) override {
    Converse();
    std::function<std::size_t(const std::string&)> on_query;
    const std::size_t at = Send(true, sql, [&] { on_query = db_.script_.on_query; });
    const std::size_t rows = on_query ? on_query(sql) : 0;
    // Skipped when the handler raises, so the record stays marked as sent but not succeeded.
    Succeeded(at);
    return rows;
  }
  void Execute(const std::string& sql) override {
    Converse();
    std::function<void(const std::string&)> on_execute;
    const std::size_t at = Send(false, sql, [&] { on_execute = db_.script_.on_execute; });
    if (on_execute) on_execute(sql);
    Succeeded(at);
  }
  std::string Escape(const std::string& text) override { return BackslashEscape(text); }

 private:
  // The generation tells a restart apart: after down and up again the server is up, but links from
  // before are still lost.
  bool AliveLocked() const { return db_.up_ && generation_ == db_.generation_; }
  void DropLocked() {
    // The check makes repeated drops harmless: the shared count falls once per open link.
    if (connected_) --db_.connected_;
    connected_ = false;
    fresh_ = false;
  }
  // The real client's messages when a stop or the budget ended the call.
  void ThrowWhenOverLocked() const {
    // Tested first, so a stop is reported as such even when the budget is used up too.
    if (stopped_) {
      throw std::runtime_error(
          "The conversation with the central database was ended by the service's stop");
    }
    // No budget set means no limit; a budget of zero is over from the start.
    if (left_ && left_->count() <= 0) {
      throw std::runtime_error(
          "The central database did not answer within the " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit_).count()) +
          " s a poll may take");
    }
  }
  // One exchange with the server: fails at once when the conversation is
  // over; a trickling server holds it for the rest of the budget (without a
  // budget, for a read time-out of 60 s) and then fails it.
  void Converse() {
    Clock* clock = nullptr;
    Millis hold{60000};
    {
      std::lock_guard<std::mutex> lock(db_.mutex_);
      ThrowWhenOverLocked();
      clock = db_.trickle_;
      if (clock == nullptr) return;
      if (left_) hold = *left_;
    }
    // Sleeps without the lock, so that the test and other connections can go on, and Stop can be
    // called meanwhile.
    clock->Sleep(hold);
    std::lock_guard<std::mutex> lock(db_.mutex_);
    if (!left_) throw std::runtime_error("Lost connection to MySQL server during query");
    // Makes the next line raise in every case. With a budget of 20 s the call is held for 20 s and
    // fails, and later calls fail at once until StartConversation sets a new budget.
    left_ = Millis(0);  // the trickle outlasted the budget
    ThrowWhenOverLocked();
  }
  // Records `sql` as sent on this link (raising when the link is lost) and
  // takes the script's handler under the lock; returns the record's index.
  std::size_t Send(bool query, const std::string& sql, const std::function<void()>& take_handler) {
    std::lock_guard<std::mutex> lock(db_.mutex_);
    if (connected_ && !AliveLocked()) {
      throw std::runtime_error("Lost connection to MySQL server during query");
    }
    db_.sent_.push_back({link_, query, sql, false});
    take_handler();
    // Records are only appended here, so the index still fits when Succeeded uses it after the
    // unlocked handler.
    return db_.sent_.size() - 1;
  }
  void Succeeded(std::size_t at) {
    std::lock_guard<std::mutex> lock(db_.mutex_);
    db_.sent_[at].succeeded = true;
  }

  FakeMySql& db_;
  bool connected_ = false;
  bool fresh_ = false;
  int generation_ = 0;
  int link_ = 0;
  // The conversation's budget and what is left of it (none: not limited).
  Millis limit_{0};
  std::optional<Millis> left_;
  bool stopped_ = false;
};

void FakeMySql::SetScript(Script script) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Handlers already taken by a running call are copies, so that call finishes with the old
  // script.
  script_ = std::move(script);
}

void FakeMySql::SetUp(bool up) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only a change from down to up starts a new generation; SetUp(true) on a running server keeps
  // its links alive.
  if (up && !up_) ++generation_;
  up_ = up;
}

bool FakeMySql::Up() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return up_;
}

void FakeMySql::SetTrickle(Clock* clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A null clock ends the trickle for later exchanges; one already asleep still runs to its
  // failure.
  trickle_ = clock;
}

bool FakeMySql::Trickling() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return trickle_ != nullptr;
}

std::vector<std::string> FakeMySql::Statements() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const Sent& s : sent_) out.push_back(s.sql);
  return out;
}

std::vector<FakeMySql::Sent> FakeMySql::SentStatements(std::size_t from) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Guards the iterator below against passing the end. With 5 records, `from` 3 gives the last two
  // and 5 gives none.
  if (from >= sent_.size()) return {};
  return {sent_.begin() + static_cast<std::ptrdiff_t>(from), sent_.end()};
}

std::vector<std::chrono::milliseconds> FakeMySql::Conversations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return conversations_;
}

int FakeMySql::Stops() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stops_;
}

int FakeMySql::Connects() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connects_;
}

bool FakeMySql::AnyConnected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_ > 0;
}

std::unique_ptr<MySqlConnection> FakeMySql::NewConnection() {
  return std::make_unique<FakeMySqlConnection>(*this);
}

}  // namespace cvb::test
