// How many installations one central server sustains: the largest number N
// for which the poll's tick (connect, the question for open requests, their
// marking when one is open, the state report when it is on, disconnect)
// keeps its 99th percentile under 1 s, against the MariaDB test server.
//
// Method (time-compressed).  N installations polling every 120 s, spread
// evenly, are ticks arriving at a steady rate of N / 120 per second, each for
// another installation.  So the program looks for the highest steady arrival
// rate R the server sustains and reports N = R x 120, instead of running N
// real installations for many periods:
//
//  - ticks are scheduled open-loop at R per second (tick k is due at
//    start + k / R, whatever happened to the ticks before it, as installations
//    do not wait for each other), for the installations 1..P in turn;
//  - a pool of client threads (each tick on a new connection, as the service
//    makes it) takes the due ticks; a tick's time runs from its due moment to
//    its end, so the wait for a free server (or a free client) counts;
//  - each step runs R for a few seconds after a short warm-up; R is
//    sustained when the step's p99 is under 1 s and at least 98 % of the due
//    ticks ended within the step (otherwise the queue grows without bound);
//  - R doubles until a step fails, then a bisection narrows the largest
//    sustained R between the last good and the first failed step.
//
// Every tick uses the service's own statements (BuildRestartStatements,
// BuildFleetReportStatement) through the service's MySQL connection.  A
// fraction of the ticks (CVB_FLEET_OPEN_PER_MILLE, default 5 per thousand)
// finds an open request, filed just before it by the same client on a
// connection of its own (not timed), and so also marks it.
//
// Environment: the CVB_MYSQL_* lines of scripts/mariadb_server.sh start
// (the ticks log in as CVB_MYSQL_FLEET_USER, with a central account's rights);
// bench/fleet_capacity.sh prepares the tables and runs both variants.
//
//   fleet_capacity report|noreport [installations P] [clients C] [step seconds]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clients/fleet_report_statement.h"
#include "clients/mysql_client.h"
#include "clients/restart_statements.h"
#include "clients/system_clients.h"

namespace cvb {
namespace {

using Clock = std::chrono::steady_clock;
constexpr double kPollPeriodS = 120.0;
constexpr double kP99BoundS = 1.0;

struct Options {
  bool report = true;
  int installations = 20000;
  int clients = 24;
  double step_s = 8.0;
  double warmup_s = 2.0;
  int open_per_mille = 5;
};

struct Step {
  double rate = 0;
  double p50 = 0, p99 = 0;
  double done_share = 0;
  long failures = 0;
  bool sustained() const { return p99 < kP99BoundS && done_share >= 0.98 && failures == 0; }
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) {
    std::fprintf(stderr, "%s is not set: eval \"$(scripts/mariadb_server.sh start)\" first\n",
                 name);
    std::exit(2);
  }
  return v;
}

MySqlParams Params(const char* user_var, const char* password_var) {
  MySqlParams p;
  p.host = Env("CVB_MYSQL_HOST");
  p.port = static_cast<unsigned>(std::stoul(Env("CVB_MYSQL_PORT")));
  p.user = Env(user_var);
  p.password = Env(password_var);
  p.database = "backup";
  p.connect_timeout_s = 10;
  p.read_timeout_s = 30;
  p.write_timeout_s = 30;
  return p;
}

std::string ServerName(int i) { return "srv-" + std::to_string(i) + ".cliente.com.br"; }

// The report an installation makes: plausible values, a failure text on one
// installation in ten.
FleetReport ReportOf(int i) {
  FleetReport r;
  r.backup_state = "executando";
  r.backup_pid = 4000 + static_cast<std::uint32_t>(i % 30000);
  r.app_server_pid = 9000 + static_cast<std::uint32_t>(i % 30000);
  r.since_update_stop = Millis(3600000);
  r.since_nightly_restart = Millis(7200000);
  r.nightly_attempts = 1;
  r.nightly_new_pid = r.app_server_pid;
  r.requests_carried_out = static_cast<std::uint64_t>(i % 7);
  r.since_start = Millis(86400000);
  if (i % 10 == 0) {
    r.last_failure =
        "Can't connect to server on '10.1.2.3' (115) while asking the backup database for a task";
  }
  return r;
}

Step RunStep(const Options& o, double rate, const MySqlParams& central, const MySqlParams& filer,
             std::atomic<int>& next_installation) {
  const auto start = Clock::now() + std::chrono::milliseconds(50);
  const double total_s = o.warmup_s + o.step_s;
  const long due_ticks = static_cast<long>(rate * total_s);
  std::atomic<long> next{0};
  std::atomic<long> failures{0};
  std::mutex mutex;
  std::vector<double> latencies;  // of the ticks due after the warm-up
  long measured_due = static_cast<long>(rate * o.step_s);
  std::atomic<long> measured_done{0};
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(total_s));

  auto worker = [&](int seed) {
    std::unique_ptr<MySqlClient> client = MakeSystemMySqlClient();
    std::unique_ptr<MySqlConnection> filing = client->NewConnection();
    std::mt19937 random(static_cast<unsigned>(seed));
    std::vector<double> mine;
    try {
      filing->Connect(filer);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "filing connection: %s\n", e.what());
      failures.fetch_add(1);
      return;
    }
    while (true) {
      const long k = next.fetch_add(1);
      if (k >= due_ticks) break;
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(k) / rate));
      if (due > deadline) break;
      std::this_thread::sleep_until(due);
      if (Clock::now() > deadline) break;  // the step is over; what is left is counted as late
      const int i = next_installation.fetch_add(1) % o.installations + 1;
      const std::string server = ServerName(i);
      try {
        if (static_cast<int>(random() % 1000) < o.open_per_mille) {
          filing->Execute(
              "insert into bkp_solicita_reinicializacao (entidade_id, nome_servidor) values (" +
              std::to_string(i) + ", '" + filing->Escape(server) + "')");
        }
      } catch (const std::exception& e) {
        failures.fetch_add(1);
        continue;
      }
      try {
        std::unique_ptr<MySqlConnection> c = client->NewConnection();
        c->StartConversation(std::chrono::seconds(120));
        c->Connect(central);
        const RestartStatements sql = BuildRestartStatements(*c, i, server);
        if (c->QueryRowCount(sql.select_open) > 0) c->Execute(sql.mark_handled);
        if (o.report) {
          c->Execute(BuildFleetReportStatement(*c, "bkp_status_instalacao", i, server, ReportOf(i),
                                               "10.1.2.3"));
        }
        c->Disconnect();
      } catch (const std::exception& e) {
        if (failures.fetch_add(1) < 3) std::fprintf(stderr, "tick: %s\n", e.what());
        continue;
      }
      const double late = std::chrono::duration<double>(Clock::now() - due).count();
      if (static_cast<double>(k) / rate >= o.warmup_s) {
        mine.push_back(late);
        measured_done.fetch_add(1);
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    latencies.insert(latencies.end(), mine.begin(), mine.end());
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < o.clients; ++t) threads.emplace_back(worker, 1234 + t);
  for (std::thread& t : threads) t.join();

  Step s;
  s.rate = rate;
  s.failures = failures.load();
  s.done_share = measured_due > 0 ? static_cast<double>(measured_done) / measured_due : 0;
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
      return latencies[std::min(
          latencies.size() - 1,
          static_cast<std::size_t>(q * static_cast<double>(latencies.size())))];
    };
    s.p50 = at(0.50);
    s.p99 = at(0.99);
  } else {
    s.p99 = 1e9;
  }
  std::printf("  rate %7.1f ticks/s: p50 %7.1f ms, p99 %7.1f ms, done %5.1f %%, failures %ld%s\n",
              s.rate, s.p50 * 1000, s.p99 * 1000, s.done_share * 100, s.failures,
              s.sustained() ? "" : "  (not sustained)");
  std::fflush(stdout);
  return s;
}

int Main(int argc, char** argv) {
  Options o;
  if (argc < 2 || (std::string(argv[1]) != "report" && std::string(argv[1]) != "noreport")) {
    std::fprintf(
        stderr, "usage: fleet_capacity report|noreport [installations] [clients] [step seconds]\n");
    return 2;
  }
  o.report = std::string(argv[1]) == "report";
  if (argc > 2) o.installations = std::max(1, std::atoi(argv[2]));
  if (argc > 3) o.clients = std::max(1, std::atoi(argv[3]));
  if (argc > 4) o.step_s = std::max(1.0, std::atof(argv[4]));
  if (const char* v = std::getenv("CVB_FLEET_OPEN_PER_MILLE")) o.open_per_mille = std::atoi(v);
  const MySqlParams central = Params("CVB_MYSQL_FLEET_USER", "CVB_MYSQL_FLEET_PASSWORD");
  const MySqlParams filer = Params("CVB_MYSQL_USER", "CVB_MYSQL_PASSWORD");

  std::printf(
      "fleet_capacity: %s, %d installations in the tables, %d client threads, steps of "
      "%.0f s (+%.0f s warm-up), %d open request(s) per 1000 ticks\n",
      o.report ? "poll + report" : "poll alone", o.installations, o.clients, o.step_s, o.warmup_s,
      o.open_per_mille);
  std::atomic<int> next_installation{0};
  double rate = 50;
  Step good;
  Step bad;
  while (true) {
    const Step s = RunStep(o, rate, central, filer, next_installation);
    if (!s.sustained()) {
      bad = s;
      break;
    }
    good = s;
    rate *= 2;
    if (rate > 100000) break;
  }
  for (int i = 0; i < 4 && bad.rate > 0 && good.rate > 0; ++i) {
    const double mid = (good.rate + bad.rate) / 2;
    const Step s = RunStep(o, mid, central, filer, next_installation);
    if (s.sustained()) {
      good = s;
    } else {
      bad = s;
    }
  }
  if (good.rate <= 0) {
    std::printf("RESULT %s: not even %.0f ticks/s sustained\n", argv[1], rate);
    return 1;
  }
  std::printf(
      "RESULT %s: %.0f ticks/s sustained -> N = %.0f installations (p50 %.1f ms, p99 "
      "%.1f ms at that rate)\n",
      argv[1], good.rate, good.rate * kPollPeriodS, good.p50 * 1000, good.p99 * 1000);
  return 0;
}

}  // namespace
}  // namespace cvb

int main(int argc, char** argv) { return cvb::Main(argc, argv); }
