#include "simulation/world.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "control/process_control.h"
#include "harness/client_config_sample.h"

namespace cvb::test {

namespace fs = std::filesystem;

namespace {
constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;
// A question to the backup database takes this long (attach, select, detach).
constexpr Millis kQuestionTime{40};
// A question while the Firebird server is gone fails after this long.
constexpr Millis kRefusedTime{1500};
// Healthy time within which an open request of this installation must be
// marked: a poll period, a change handler's minute (and its question), and a
// few restart passes.
constexpr Millis kRequestBound{15 * 60 * 1000};
constexpr Millis kNightlyCommandPause{60000};
// While the service-control tool works, the backup process is never absent
// for longer than the watchdog's longest period (180 s, after a change found
// the service absent and started it) and this much more: the lateness of the
// watchdog's tick (at most 10 s outside a stall), the service's start (2 s),
// a question to the backup database (at most 1.5 s) and a poll's
// conversation with the central server that holds the main thread when the
// tick falls due (its budget, 5 s), with room to spare.  A handler that holds
// the main thread longer sees the absence itself: a wait for a task ends
// when the backup process is gone, and a restart pass gives its start.  Time
// in which the machine stalled does not count.
constexpr std::int64_t kLongestWatchdogPeriod = 180'000;
constexpr std::int64_t kAbsenceSlack = 30'000;

std::int64_t Ms(MonoTime t) { return t.time_since_epoch().count(); }

// A well-mixed 64-bit hash (splitmix64's finaliser).
std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The local midnight that began the day of `local` (ms since 1970 local).
std::int64_t MidnightOf(std::int64_t local) {
  std::int64_t day = local / kDayMs;
  if (local % kDayMs < 0) --day;
  return day * kDayMs;
}

std::string LocalText(std::int64_t local) {
  const LocalTime t = test::FromLocalMillis(local);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.millisecond);
  return text;
}

// How long after a midnight a pass may still restart for it.
constexpr std::int64_t kBound = kMidnightBound.count();
// Longest lateness of one wait outside a stall (see World::Overshoot).
constexpr std::int64_t kMaxJitter = 10'000;

// The entity and server name of a statement of the request poll, or nothing
// when it has not the shape the poll's statements have.
struct Statement {
  bool update = false;
  std::int32_t entity = 0;
  std::string server;
};
std::optional<Statement> Parse(const std::string& sql) {
  Statement s;
  const std::string select =
      "select entidade_id, nome_servidor, data_solicitacao, solicitacao_atendida from "
      "bkp_solicita_reinicializacao where entidade_id = ";
  const std::string update =
      "update bkp_solicita_reinicializacao set solicitacao_atendida = 1 where entidade_id = ";
  std::size_t pos = 0;
  if (sql.starts_with(select)) {
    pos = select.size();
  } else if (sql.starts_with(update)) {
    s.update = true;
    pos = update.size();
  } else {
    return std::nullopt;
  }
  char* end = nullptr;
  s.entity = static_cast<std::int32_t>(std::strtol(sql.c_str() + pos, &end, 10));
  pos = static_cast<std::size_t>(end - sql.c_str());
  const std::string server_part = "  and nome_servidor = '";
  if (sql.compare(pos, server_part.size(), server_part) != 0) return std::nullopt;
  pos += server_part.size();
  // A backslash escapes the next character (the escaping of the fake connection).
  for (;; ++pos) {
    if (pos >= sql.size()) return std::nullopt;
    if (sql[pos] == '\\' && pos + 1 < sql.size()) {
      s.server += sql[++pos];
    } else if (sql[pos] == '\'') {
      break;
    } else {
      s.server += sql[pos];
    }
  }
  const std::string rest = sql.substr(pos + 1);
  if (s.update ? !rest.empty() : rest != "  and solicitacao_atendida = 0") return std::nullopt;
  return s;
}
}  // namespace

// --- ObservedClock ---

void ObservedClock::Sleep(Millis duration) {
  Held(duration, [&] {
    inner_.Sleep(duration);
    return true;
  });
}

bool ObservedClock::SleepUnless(Millis duration, const std::function<bool()>& wake) {
  return Held(duration, [&] { return inner_.SleepUnless(duration, wake); });
}

// A sleep of a handler on the loop thread holds the main thread, however it
// ends.
bool ObservedClock::Held(Millis duration, const std::function<bool()>& sleep) {
  if (!OnLoopThread() || duration.count() <= 0) return sleep();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeping_since_ = inner_.Now();
  }
  struct Done {
    ObservedClock& c;
    ~Done() {
      std::lock_guard<std::mutex> lock(c.mutex_);
      c.held_ += c.inner_.Now() - *c.sleeping_since_;
      c.sleeping_since_.reset();
    }
  } done{*this};
  return sleep();
}

bool ObservedClock::WaitUntil(const std::function<bool()>& pred, std::optional<MonoTime> deadline) {
  if (!OnLoopThread() || !deadline) return inner_.WaitUntil(pred, deadline);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_past_ = deadline;
  }
  struct Done {
    ObservedClock& c;
    ~Done() {
      std::lock_guard<std::mutex> lock(c.mutex_);
      const Millis late = c.inner_.Now() - *c.waiting_past_;
      if (late.count() > 0) c.held_ += late;
      c.waiting_past_.reset();
    }
  } done{*this};
  return inner_.WaitUntil(pred, deadline);
}

Millis ObservedClock::HeldSoFar() {
  std::lock_guard<std::mutex> lock(mutex_);
  const MonoTime now = inner_.Now();
  Millis held = held_ + (sleeping_since_ ? now - *sleeping_since_ : Millis(0));
  if (waiting_past_ && now > *waiting_past_) held += now - *waiting_past_;
  return held;
}

bool ObservedClock::LoopHeld() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleeping_since_.has_value();
}

// --- CentralRequests ---

constexpr const char* kReportTable = "bkp_status_instalacao";
constexpr std::string_view kReportHead = "insert into `bkp_status_instalacao` (";

void CentralRequests::Serve(test::FakeMySql& db) {
  db.SetScript({nullptr, [this](const std::string& sql) { return Query(sql); },
                [this](const std::string& sql) {
                  if (sql.starts_with(kReportHead)) {
                    Report(sql);
                  } else {
                    Execute(sql);
                  }
                }});
}

int CentralRequests::File(std::int32_t entity, const std::string& server) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int id = static_cast<int>(rows_.size()) + 1;
  rows_.push_back({id, entity, server, false, clock_.Now(), std::nullopt, Millis(0)});
  return id;
}

std::vector<CentralRequests::Row> CentralRequests::Rows() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rows_;
}

void CentralRequests::AddHealthyTime(Millis healthy) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Row& r : rows_) {
    if (!r.handled) r.healthy += healthy;
  }
}

void CentralRequests::SetReportFails(bool fails) {
  std::lock_guard<std::mutex> lock(mutex_);
  report_fails_ = fails;
}

int CentralRequests::Reports() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

void CentralRequests::Report(const std::string& sql) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string server;
  for (char c : std::string(kServerName)) {
    if (c == '\\' || c == '\'') server += '\\';
    server += c;
  }
  const std::string key = ") values (" + std::to_string(kEntity) + ", '" + server + "', now(), ";
  if (sql.find(key) == std::string::npos) faults_.push_back("a report of another key: " + sql);
  if (report_fails_) throw std::runtime_error("Table 'backup.bkp_status_instalacao' doesn't exist");
  ++reports_;
}

// The report comes after the question for requests and after their marking,
// never between them, on each link.
std::vector<std::string> CentralRequests::TakeFaults(const test::FakeMySql& db) {
  const std::vector<test::FakeMySql::Sent> sent = db.SentStatements(sent_seen_);
  sent_seen_ += sent.size();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const test::FakeMySql::Sent& s : sent) {
    Link& link = links_[s.link];
    if (s.query) {
      link = Link{true, false};
    } else if (s.sql.starts_with(kReportHead)) {
      if (!link.asked) faults_.push_back("a report before the question for requests: " + s.sql);
      if (s.succeeded) link.reported = true;
    } else if (link.reported) {
      faults_.push_back("the requests were marked after the report: " + s.sql);
    }
  }
  return std::exchange(faults_, {});
}

std::size_t CentralRequests::Query(const std::string& sql) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto s = Parse(sql);
  if (!s || s->update) {
    faults_.push_back("unexpected query: " + sql);
    return 0;
  }
  if (s->entity != kEntity || s->server != kServerName) {
    faults_.push_back("query of another installation: " + sql);
  }
  return static_cast<std::size_t>(std::count_if(rows_.begin(), rows_.end(), [&](const Row& r) {
    return !r.handled && r.entity == s->entity && r.server == s->server;
  }));
}

void CentralRequests::Execute(const std::string& sql) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto s = Parse(sql);
  if (!s || !s->update) {
    faults_.push_back("unexpected statement: " + sql);
    return;
  }
  for (Row& r : rows_) {
    if (r.entity != s->entity || r.server != s->server) continue;
    if (r.entity != kEntity || r.server != kServerName) {
      faults_.push_back("row " + std::to_string(r.id) + " of another installation marked");
    }
    if (!r.handled) {
      r.handled = true;
      r.handled_at = clock_.Now();
    }
  }
}

// --- The service-control tool ---

// Watches every command on its way to the fake platform's tool (which the
// driver makes fail).
class World::Tool : public ServiceControl {
 public:
  explicit Tool(World& world) : world_(world) {}
  void Run(const std::string& action, const std::string& service) override {
    World& w = world_;
    const MonoTime now = w.clock_.Now();
    const std::string text = (" " + action + " " + service);
    // A stop can end a backup task only while the backup process runs.
    const bool backup_runs = service == kBackupService && w.BackupVisible();
    {
      std::lock_guard<std::mutex> lock(w.mutex_);
      w.commands_.push_back({now, action, service});
      if (service == kBackupService) {
        if (!w.observed_.OnLoopThread()) {
          w.violations_.push_back(
              {Ms(now), "backup service command" + text + " given outside the main thread"});
        }
        if (action == action::kStop && w.last_answer_ == "S" && backup_runs) {
          w.violations_.push_back(
              {Ms(now), "stop of the backup service after the backup database said a task runs"});
        }
      }
      for (const char* secret : {kFirebirdPassword, kMySqlPassword}) {
        if (text.find(secret) != std::string::npos) {
          w.violations_.push_back({Ms(now), "password in a command"});
        }
      }
    }
    if (service == kAppServerService && world_.OnServerCommand(action, now)) return;
    w.fakes_.tool_.Run(action, service);
  }

 private:
  World& world_;
};

// --- World ---

World::World(const LocalTime& local_start, std::uint64_t seed)
    : fakes_(local_start), observed_(clock_), requests_(clock_), seed_(seed) {
  clock_.SetStallLimit(std::chrono::milliseconds(20000));
  clock_.SetOvershoot([this](Millis asked, MonoTime due) { return Overshoot(asked, due); });
  last_local_ = test::LocalMillis(local_start);
  tool_ = std::make_unique<Tool>(*this);
  test::WriteClientConfig(dir_, "ENT_CODIGO=" + std::to_string(kEntity) +
                                    "\r\nIP_HTTP=" + kServerName +
                                    "\r\n36=127.0.0.1/3050:/dados/backup.fdb\r\nREPOSITORIO=" +
                                    (dir_ / "repo").string() + "\r\n");
  folders_.AddDirectory((dir_ / "repo" / "S36").string());
  folders_.AddDirectory((dir_ / "repo" / "SCRIPTS" / "S36").string());
  system_.AddService(kBackupService, kBackupImage);
  system_.AddService(kAppServerService, kServerImage);
  system_.StartProcess(kBackupImage);
  system_.StartProcess(kServerImage);
  fakes_.firebird_.SetAnswer([this](const FirebirdAttachment&) { return Answer(); });
  requests_.Serve(fakes_.mysql_);

  // The service sees the fake platform through the observers.
  platform_.clock = &observed_;
  platform_.services = tool_.get();
  platform_.settings.Servidor_BD_MySql = "10.1.2.3";
  platform_.settings.Usuario_BD_MySql = "cvb";
  platform_.settings.Senha_BD_MySql = kMySqlPassword;
  platform_.settings.Senha_BD_Backup = kFirebirdPassword;
  platform_.settings.FleetReportTable = kReportTable;
  loop_ = std::make_unique<MainLoop>(
      observed_, [this](const std::string& m) { events_.Error(kExecutableName, m); });
  svc_ = std::make_unique<TCorvaneSistemasBackup_upt>(platform_, *loop_);
  OnTimer("Timer_Iniciar", &TCorvaneSistemasBackup_upt::Timer_IniciarTimer);
  OnTimer("Timer_VerificaSrvBackup", &TCorvaneSistemasBackup_upt::Timer_VerificaSrvBackupTimer);
  OnTimer("Timer_Verifica_Sol_Reinicar_BKP",
          &TCorvaneSistemasBackup_upt::Timer_Verifica_Sol_Reinicar_BKPTimer);

  const std::int64_t day_ms = local_start.hour * 3'600'000LL + local_start.minute * 60'000LL +
                              local_start.second * 1000LL + local_start.millisecond;
  for (std::int64_t m = kDayMs - day_ms; m < 400 * kDayMs; m += kDayMs) midnights_.push_back(m);

  std::atomic<bool> loop_known{false};
  StartClockThread(clock_, [this, &loop_known] {
    observed_.SetLoopThread(std::this_thread::get_id());
    loop_known = true;
    loop_->Run();
  });
  clock_.RunUntil([&] { return loop_known.load(); }, Millis(0));
  bool started = true;
  svc_->ServiceStart(started);
}

World::~World() {
  clock_.Shutdown();
  svc_.reset();
  loop_.reset();
}

void World::OnTimer(const char* name, void (TCorvaneSistemasBackup_upt::*handler)()) {
  Timer* timer = name == std::string("Timer_Iniciar")             ? &svc_->StartUpTimer()
                 : name == std::string("Timer_VerificaSrvBackup") ? &svc_->Watchdog().timer()
                                                                  : &svc_->Requests().timer();
  timer->SetOnTimer([this, name, handler] {
    const std::int64_t now = Now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!observed_.OnLoopThread())
        violations_.push_back({now, std::string(name) + " ticked outside the main thread"});
      if (handler_depth_ > 0 || observed_.LoopHeld()) {
        violations_.push_back({now, std::string(name) + " ticked while another handler ran"});
      }
      auto last = last_tick_.find(name);
      if (last != last_tick_.end() && last->second == now) {
        violations_.push_back({now, std::string(name) + " ticked twice in one free moment"});
      }
      last_tick_[name] = now;
      ++handler_depth_;
    }
    struct Leave {
      World& w;
      ~Leave() {
        std::lock_guard<std::mutex> lock(w.mutex_);
        --w.handler_depth_;
      }
    } leave{*this};
    (svc_.get()->*handler)();
  });
}

std::optional<std::string> World::Answer() {
  bool up;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    up = firebird_up_;
  }
  observed_.Sleep(up ? kQuestionTime : kRefusedTime);
  const bool backup_runs = BackupVisible();
  std::lock_guard<std::mutex> lock(mutex_);
  // The backup service clears a flag left set once it runs again.
  if (backup_runs) flag_left_set_ = false;
  // The state when the answer comes back is what the question saw.
  if (!firebird_up_) {
    last_answer_ = "error";
    throw std::runtime_error("Unable to complete network request to host \"127.0.0.1\"");
  }
  last_answer_ = task_running_ || flag_left_set_ ? "S" : "N";
  return last_answer_;
}

bool World::OnServerCommand(const std::string& action, MonoTime at) {
  const std::int64_t now = Ms(at);
  const std::uint32_t pid = ServerPid();
  std::lock_guard<std::mutex> lock(mutex_);
  // A slow application server: a start brings its process up only after the
  // delay (Observe starts it), a stop in between cancels that.
  bool delayed = false;
  if (action == action::kStop) {
    pending_server_start_.reset();
  } else if (server_start_delay_.count() > 0 && tool_mode_ == test::FailingTool::Mode::kWorks &&
             pid == 0) {
    pending_server_start_ = now + server_start_delay_.count();
    observations_.insert(*pending_server_start_);
    delayed = true;
  }
  if (action == action::kStop) {
    if (!nightly_running_) {
      nightly_running_ = true;
      nightly_pid_ini_ = pid;
      NightlyRestartBeginsLocked(now);
    }
    last_server_stop_ = now;
    observations_.insert(PauseEnd(now));
  } else {
    last_server_start_ = now;
    observations_.insert(PauseEnd(now));
  }
  return delayed;
}

void World::SetServerStartDelay(Millis d) {
  std::lock_guard<std::mutex> lock(mutex_);
  server_start_delay_ = d;
}

std::uint32_t World::ServerPid() {
  const auto pids = system_.Pids(kServerImage);
  return pids.empty() ? 0 : *std::min_element(pids.begin(), pids.end());
}

bool World::BackupVisible() { return !system_.Pids(kBackupImage).empty(); }

std::optional<std::int64_t> World::NextObservation() {
  // The moment the wall clock, running on, reaches the next midnight, and the
  // moment an owed restart is judged.
  const std::int64_t local = LocalMs();
  std::optional<std::int64_t> next = Now() + MidnightOf(local) + kDayMs - local;
  if (owed_) next = std::min(*next, std::max(owed_->judge_at, Now()));
  std::lock_guard<std::mutex> lock(mutex_);
  if (!observations_.empty() && *observations_.begin() < *next) next = *observations_.begin();
  return next;
}

void World::RunTo(std::int64_t t) {
  if (t > Now()) clock_.RunFor(Millis(t - Now()));
  Observe(Now());
  Check();
}

// The nightly restart, seen at the moments it acts.
void World::Observe(std::int64_t now) {
  ObserveMidnights(now);
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_server_start_ && *pending_server_start_ <= now) {
    pending_server_start_.reset();
    if (ServerPid() == 0) system_.StartProcess(kServerImage);
  }
  while (!observations_.empty() && *observations_.begin() <= now) {
    const std::int64_t at = *observations_.begin();
    observations_.erase(observations_.begin());
    if (!nightly_running_) continue;
    if (at == PauseEnd(last_server_stop_) && last_server_start_ < last_server_stop_) {
      violations_.push_back({at,
                             "the nightly restart stopped the application server and gave no "
                             "start a minute later"});
      nightly_running_ = false;
    } else if (at == PauseEnd(last_server_start_)) {
      // The attempt's check: the same process id means another attempt at
      // once, another one the end of the restart.
      const bool same = ServerPid() == nightly_pid_ini_;
      const bool again = last_server_stop_ == at;
      if (again && !same) {
        violations_.push_back({at, "the nightly restart went on after the process id changed"});
      } else if (!again && same && !LogFailedAt(last_server_start_)) {
        // (A log line that fails before the start ends the restart once the
        // start has gone out.)
        violations_.push_back(
            {at, "the nightly restart ended while the application server kept its process id"});
      }
      if (!again) nightly_running_ = false;
    }
  }
}

bool World::LogFailedAt(std::int64_t t) const {
  return std::any_of(log_unwritable_.begin(), log_unwritable_.end(),
                     [t](const auto& span) { return span.first <= t && t <= span.second; });
}

std::int64_t World::LocalMs() { return test::LocalMillis(clock_.LocalNow()); }

std::int64_t World::PauseEnd(std::int64_t from) {
  const MonoTime due{Millis(from) + kNightlyCommandPause};
  return Ms(due) + Overshoot(kNightlyCommandPause, due).count();
}

Millis World::Overshoot(Millis asked, MonoTime due) {
  // A stalled machine: whatever is due during a stall ends with it.
  std::int64_t end = Ms(due);
  {
    std::lock_guard<std::mutex> lock(stall_mutex_);
    for (const auto& [from, to] : stalls_) {
      if (from <= end && end < to) end = to;
    }
  }
  // Then the lateness of the wait itself, the same for the same wait
  // whichever thread asks first: mostly the timer's resolution, sometimes a
  // loaded machine's seconds.
  const std::uint64_t h = Mix(seed_ ^ Mix(static_cast<std::uint64_t>(asked.count()) ^
                                          Mix(static_cast<std::uint64_t>(Ms(due)))));
  const std::uint64_t pick = h % 1000;
  const auto r = static_cast<std::int64_t>((h / 1000) % 1'000'000);
  const std::int64_t late = pick < 970   ? r % 21
                            : pick < 997 ? 21 + r % 2980
                                         : 3001 + r % (kMaxJitter - 3000);
  return Millis(end - Ms(due) + late);
}

void World::AddStall(std::int64_t from, std::int64_t lasts) {
  std::lock_guard<std::mutex> lock(stall_mutex_);
  stalls_.emplace_back(from, from + lasts);
  std::sort(stalls_.begin(), stalls_.end());
}

void World::NightlyRestartBeginsLocked(std::int64_t now) {
  const std::int64_t local = LocalMs();
  const std::int64_t midnight = MidnightOf(local);
  if (local - midnight > kBound) {
    violations_.push_back({now, "a nightly restart began at " + LocalText(local) +
                                    ", more than the bound after midnight"});
  }
  if (++restarts_for_[midnight] > 1) {
    violations_.push_back({now, "a second nightly restart for the midnight of " +
                                    LocalText(midnight) + ", at " + LocalText(local)});
  }
}

// The wall clock ran on into a new day: a restart is owed for its midnight,
// unless it already had one (the clock was set back over it).
void World::ArmMidnight(std::int64_t midnight, std::int64_t crossed_at, std::int64_t local) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (restarts_for_.contains(midnight)) return;
  }
  if (excused_.contains(midnight)) return;
  owed_ = Owed{midnight, crossed_at, Now() + (midnight + kBound - local)};
}

// Why the service may have missed the restart owed from `crossed_at` on: a
// stall that held its passes past the bound, a log that could not be written
// (the restart's first line fails the pass).
std::optional<std::string> World::Excuse(std::int64_t crossed_at, std::int64_t until) {
  {
    std::lock_guard<std::mutex> lock(stall_mutex_);
    for (const auto& [from, to] : stalls_) {
      if (from < until && to > until - kMaxJitter - 2000) return "a stall";
    }
  }
  for (const auto& [from, to] : log_unwritable_) {
    if (from <= until && to >= crossed_at - 1000) return "the log";
  }
  return std::nullopt;
}

void World::ObserveMidnights(std::int64_t now) {
  const std::int64_t local = LocalMs();
  const std::int64_t midnight = MidnightOf(local);
  if (last_local_ < midnight) ArmMidnight(midnight, now - (local - midnight), midnight);
  last_local_ = local;
  if (!owed_ || now < owed_->judge_at) return;
  const Owed owed = *owed_;
  owed_.reset();
  bool restarted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    restarted = restarts_for_.contains(owed.midnight);
  }
  if (restarted) {
    ++midnights_judged_;
  } else if (Excuse(owed.crossed_at, now)) {
    ++midnights_excused_;
    excused_.insert(owed.midnight);
  } else {
    Violate("no nightly restart for the midnight of " + LocalText(owed.midnight) + " (reached at " +
            std::to_string(owed.crossed_at) + " ms)");
  }
}

void World::StepClock(std::int64_t delta) {
  const std::int64_t before = LocalMs();
  clock_.ShiftLocalTime(Millis(delta));
  const std::int64_t after = LocalMs();
  steps_.push_back(Now());
  last_local_ = after;
  if (owed_) {
    if (after < owed_->midnight) {
      // Set back before the midnight: it comes again, and is owed again
      // unless a pass may already have taken it (and failed, or stalled).
      if (Excuse(owed_->crossed_at, Now())) {
        excused_.insert(owed_->midnight);
        ++midnights_excused_;
      }
      owed_.reset();
    } else if (after > owed_->midnight + kBound - 3000) {
      owed_.reset();  // set forward past the bound: as a clock that skips midnight
      ++midnights_skipped_;
    } else {
      owed_->judge_at = Now() + (owed_->midnight + kBound - after);
    }
    return;
  }
  const std::int64_t midnight = MidnightOf(after);
  if (before < midnight) {
    if (after <= midnight + kBound - 3000) {
      ArmMidnight(midnight, Now(), after);
    } else {
      ++midnights_skipped_;
    }
  }
}

void World::Check() {
  const std::int64_t now = Now();
  const Millis step(now - last_step_);
  last_step_ = now;
  CheckWatchdog();
  CheckAbsence();
  CheckRequests(step);
  CheckTexts();
  for (const std::string& f : requests_.TakeFaults(fakes_.mysql_)) Violate(f);
}

// Whenever the backup process is absent and no handler holds the main thread,
// a start follows within one watchdog interval.
void World::CheckWatchdog() {
  std::size_t commands;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    commands = static_cast<std::size_t>(std::count_if(
        commands_.begin(), commands_.end(),
        [](const test::FakeSystem::Command& c) { return c.service == kBackupService; }));
  }
  const bool absent = !BackupVisible();
  if (!absent || commands != commands_seen_) {
    commands_seen_ = commands;
    absent_free_since_.reset();
    if (!absent) return;
  }
  const std::int64_t now = Now();
  const Millis held = observed_.HeldSoFar();
  if (!absent_free_since_) {
    absent_free_since_ = now;
    absent_held_at_start_ = held;
    return;
  }
  const std::int64_t free = now - *absent_free_since_ - (held - absent_held_at_start_).count();
  const std::int64_t interval = svc_->Watchdog().Interval().count();
  if (free > interval) {
    Violate("the backup process has been absent for " + std::to_string(free) +
            " ms of free main thread without a start (watchdog interval " +
            std::to_string(interval) + " ms)");
    absent_free_since_.reset();
  }
}

// While the service-control tool works, the backup process comes back within
// the watchdog's longest period and a small bound (kAbsenceSlack), whatever
// holds the main thread: no handler waits for a task of a backup process
// that is gone, and no conversation with the central server holds the
// watchdog's tick for long.  (Measured from the first look that finds the
// process absent.)
void World::CheckAbsence() {
  const bool backup_runs = BackupVisible();
  bool tool_works;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tool_works = tool_mode_ == test::FailingTool::Mode::kWorks;
    if (backup_runs) flag_left_set_ = false;
  }
  if (backup_runs || !tool_works) {
    absent_since_.reset();
    return;
  }
  const std::int64_t now = Now();
  if (!absent_since_) {
    absent_since_ = now;
    absence_reported_ = false;
    return;
  }
  const std::int64_t absent = now - *absent_since_ - StalledBetween(*absent_since_, now);
  if (absent > kLongestWatchdogPeriod + kAbsenceSlack && !absence_reported_) {
    absence_reported_ = true;
    Violate("the backup process has been absent for " + std::to_string(absent) +
            " ms (outside stalls) while the service-control tool works");
  }
}

std::int64_t World::StalledBetween(std::int64_t from, std::int64_t to) {
  std::lock_guard<std::mutex> lock(stall_mutex_);
  std::int64_t stalled = 0;
  for (const auto& [begin, end] : stalls_) {
    stalled += std::max<std::int64_t>(0, std::min(end, to) - std::max(begin, from));
  }
  return stalled;
}

// Every open request of this installation is marked within a bounded time in
// which nothing kept the service from it; a marked one was preceded by a
// start of the backup service; no row of another installation is touched.
void World::CheckRequests(Millis step) {
  bool healthy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    healthy = !task_running_ && tool_mode_ == test::FailingTool::Mode::kWorks;
  }
  if (healthy && CentralUp()) requests_.AddHealthyTime(step);
  std::vector<MonoTime> starts;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : commands_) {
      if (c.service == kBackupService && c.action == action::kStart) starts.push_back(c.at);
    }
  }
  for (const CentralRequests::Row& r : requests_.Rows()) {
    const bool ours = r.entity == kEntity && r.server == kServerName;
    if (!ours) continue;
    if (!r.handled && r.healthy > kRequestBound && !reported_rows_.contains(r.id)) {
      reported_rows_.insert(r.id);
      Violate("request " + std::to_string(r.id) + " filed at " + std::to_string(Ms(r.filed_at)) +
              " ms still open after " + std::to_string(r.healthy.count()) + " ms of healthy time");
    }
    if (r.handled && !reported_rows_.contains(r.id)) {
      // Filed during the restart that marked it: its start may come up to
      // the pass's five seconds (and as late as that pause ended) before the
      // filing.
      const bool restarted = std::any_of(starts.begin(), starts.end(), [&](MonoTime s) {
        const MonoTime check = s + Millis(5000);
        return check + Overshoot(Millis(5000), check) >= r.filed_at && s <= *r.handled_at;
      });
      if (!restarted) {
        Violate("request " + std::to_string(r.id) + " marked handled at " +
                std::to_string(Ms(*r.handled_at)) + " ms without a start of the backup service");
      }
      reported_rows_.insert(r.id);
    }
  }
}

// No password in any log line, report or command (commands: in the tool).
void World::CheckTexts() {
  fs::path log = dir_ / "LOG_CvBackup_upt.txt";
  if (!log_writable_) log = dir_ / "LOG_CvBackup_upt.kept";
  std::ifstream in(log, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() < log_bytes_seen_) log_bytes_seen_ = 0;
  const std::string fresh = text.substr(log_bytes_seen_);
  log_bytes_seen_ = text.size();
  log_lines_ += static_cast<std::size_t>(std::count(fresh.begin(), fresh.end(), '\n'));
  const auto entries = events_.Entries();
  for (const char* secret : {kFirebirdPassword, kMySqlPassword}) {
    if (fresh.find(secret) != std::string::npos) Violate("password in the activity log");
    for (std::size_t i = events_seen_; i < entries.size(); ++i) {
      if (entries[i].text.find(secret) != std::string::npos) Violate("password in a report");
    }
  }
  events_seen_ = entries.size();
}

void World::Violate(const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  violations_.push_back({Now(), what});
}

// --- Events ---

void World::Change(bool exe_folder, const std::string& relative_path) {
  const fs::path root = exe_folder ? dir_ / "repo" / "S36" : dir_ / "repo" / "SCRIPTS" / "S36";
  folders_.Change((root / relative_path).string());
}

void World::SetTaskRunning(bool running) {
  std::lock_guard<std::mutex> lock(mutex_);
  task_running_ = running;
}

void World::SetFirebirdUp(bool up) {
  std::lock_guard<std::mutex> lock(mutex_);
  firebird_up_ = up;
}

void World::FileRequest(std::int32_t entity, const std::string& server) {
  if (CentralUp()) requests_.File(entity, server);
}

void World::KillBackup() { system_.KillImage(kBackupImage); }

void World::KillBackupInTask() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flag_left_set_ = true;
  }
  system_.KillImage(kBackupImage);
}

void World::SetToolMode(test::FailingTool::Mode mode) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tool_mode_ = mode;
  }
  fakes_.tool_.SetMode(mode);
}

void World::SetLogWritable(bool writable) {
  if (writable == log_writable_) return;
  const fs::path log = dir_ / "LOG_CvBackup_upt.txt";
  const fs::path kept = dir_ / "LOG_CvBackup_upt.kept";
  std::error_code ec;
  if (!writable) {
    if (fs::exists(log)) fs::rename(log, kept);
    std::ofstream(kept, std::ios::app).flush();
    fs::create_directory(log);  // a folder where the file belongs: every write fails
    log_unwritable_.emplace_back(Now(), std::numeric_limits<std::int64_t>::max());
  } else {
    log_unwritable_.back().second = Now();
    fs::remove(log, ec);
    fs::rename(kept, log);
  }
  log_writable_ = writable;
}

std::string World::Trace(std::int64_t from) {
  std::ostringstream out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : commands_) {
      if (Ms(c.at) >= from)
        out << "    command at " << Ms(c.at) << " ms:"
            << " " << c.action << " " << c.service << "\n";
    }
  }
  for (const auto& e : events_.Entries()) out << "    report: " << e.text << "\n";
  const LocalTime t = clock_.LocalNow();
  out << "    (local time now " << regional_.LongTime(t) << ")\n";
  std::ifstream in(log_writable_ ? dir_ / "LOG_CvBackup_upt.txt" : dir_ / "LOG_CvBackup_upt.kept",
                   std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::size_t keep = 40;
  for (std::size_t i = lines.size() > keep ? lines.size() - keep : 0; i < lines.size(); ++i) {
    out << "    log: " << lines[i] << "\n";
  }
  return out.str();
}

std::string World::Summary() {
  std::ostringstream out;
  std::size_t stops = 0, starts = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : commands_) {
      if (c.service != kBackupService) continue;
      (c.action == action::kStop ? stops : starts) += 1;
    }
  }
  std::size_t marked = 0, rows = 0;
  for (const auto& r : requests_.Rows()) {
    ++rows;
    marked += r.handled ? 1 : 0;
  }
  out << Now() / 3'600'000.0 << " h simulated; backup service: " << stops << " stops, " << starts
      << " starts; requests: " << rows << " filed, " << marked
      << " marked; state reports: " << requests_.Reports() << " written; " << log_lines_
      << " log lines, " << events_.Entries().size() << " reports; midnights: " << midnights_judged_
      << " restarted, " << midnights_excused_ << " excused, " << midnights_skipped_
      << " skipped by a clock step; " << steps_.size() << " clock steps";
  return out.str();
}

}  // namespace cvb::test
