// Capacity of the central database for the restart-request poll: full poll
// cycles per second (connect, select, count, disconnect) against the MariaDB
// test server, from 1 and 8 client threads, beside the same cycle written in
// plain C against the same client library (bare_poll.c), in the same run.
//
// At one poll per 120 s per installation, the installations that one server
// can serve is the rate times 120; each benchmark reports it as
// `installations`.  Needs the CVB_MYSQL_* environment that
// scripts/mariadb_server.sh start prints.

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bare_poll.h"
#include "base/main_loop.h"
#include "clients/mysql_client.h"
#include "clients/restart_statements.h"
#include "clients/system_clients.h"
#include "harness/service_on_fakes.h"
#include "log/activity_log.h"
#include "service/UMain.h"

namespace cvb {
namespace {

constexpr std::int32_t kEntity = 1234;
constexpr const char* kServerName = "srv-bench'01";
constexpr double kPollPeriodS = 120.0;

struct Server {
  bool ok = false;
  std::string why;
  MySqlParams params;
};

const Server& TestServer() {
  static const Server server = [] {
    Server s;
    const char* host = std::getenv("CVB_MYSQL_HOST");
    const char* port = std::getenv("CVB_MYSQL_PORT");
    const char* user = std::getenv("CVB_MYSQL_USER");
    const char* password = std::getenv("CVB_MYSQL_PASSWORD");
    if (!host || !port || !user || !password) {
      s.why = "CVB_MYSQL_* not set: eval \"$(scripts/mariadb_server.sh start)\" first";
      return s;
    }
    s.params.host = host;
    s.params.port = static_cast<unsigned>(std::stoul(port));
    s.params.user = user;
    s.params.password = password;
    // A table as a central server holds it: requests of other installations,
    // handled and open, none of this one.
    try {
      auto client = MakeSystemMySqlClient();
      auto c = client->NewConnection();
      c->Connect(s.params);
      c->Execute("delete from bkp_solicita_reinicializacao");
      for (int i = 0; i < 200; ++i) {
        c->Execute(
            "insert into bkp_solicita_reinicializacao (entidade_id, nome_servidor, "
            "solicitacao_atendida) values (" +
            std::to_string(1000 + i % 100) + ", 'srv-" + std::to_string(i) + "', " +
            (i % 10 == 0 ? "0" : "1") + ")");
      }
      s.ok = true;
    } catch (const std::exception& e) {
      s.why = e.what();
    }
    return s;
  }();
  return server;
}

// Times the loop of one thread: the framework sums the per-thread figures, so
// `installations` is the rate of all threads together times the poll period.
class Throughput {
 public:
  Throughput() : start_(std::chrono::steady_clock::now()) {}
  void Report(benchmark::State& state) const {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    state.SetItemsProcessed(state.iterations());
    if (seconds > 0) {
      state.counters["installations"] =
          static_cast<double>(state.iterations()) / seconds * kPollPeriodS;
    }
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// The floor: the cycle in plain C.
void BM_BareCCycle(benchmark::State& state) {
  const Server& server = TestServer();
  if (!server.ok) {
    state.SkipWithError(server.why.c_str());
    return;
  }
  const MySqlParams& p = server.params;
  char error[512];
  const Throughput throughput;
  for (auto _ : state) {
    const long rows = bare_poll_cycle(p.host.c_str(), p.port, p.user.c_str(), p.password.c_str(),
                                      kEntity, kServerName, error, sizeof error);
    if (rows != 0) {
      state.SkipWithError(rows < 0 ? error : "unexpected rows");
      break;
    }
  }
  throughput.Report(state);
}

// The same cycle through the service's connection and statements.
void BM_ConnectionCycle(benchmark::State& state) {
  const Server& server = TestServer();
  if (!server.ok) {
    state.SkipWithError(server.why.c_str());
    return;
  }
  auto client = MakeSystemMySqlClient();
  auto connection = client->NewConnection();
  const MySqlParams params = server.params;
  const Throughput throughput;
  for (auto _ : state) {
    try {
      if (!connection->Connected()) connection->Connect(params);
      const RestartStatements sql = BuildRestartStatements(*connection, kEntity, kServerName);
      if (connection->QueryRowCount(sql.select_open) != 0) {
        state.SkipWithError("unexpected rows");
        break;
      }
      connection->Disconnect();
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  throughput.Report(state);
}

// The whole tick of the service object, with no open request: what one
// installation costs the central server every 120 s.
void BM_ServiceTick(benchmark::State& state) {
  const Server& server = TestServer();
  if (!server.ok) {
    state.SkipWithError(server.why.c_str());
    return;
  }
  // The still clock: the tick reads no time and sleeps only when it restarts
  // the backup service, which it never does here.
  test::ServiceOn<test::StillClock> fakes;
  auto mysql = MakeSystemMySqlClient();
  fakes.platform_.mysql = mysql.get();
  Settings settings = fakes.platform_.settings;
  settings.Servidor_BD_MySql = server.params.host;
  settings.Usuario_BD_MySql = server.params.user;
  settings.Senha_BD_MySql = server.params.password;
  fakes.UseSettings(settings);
  TCorvaneSistemasBackup_upt& svc = *fakes.svc_;
  ClientConfig config;
  config.Entidade_ID = kEntity;
  config.Entidade_HTTP = kServerName;
  svc.PublishConfig(config);
  const Throughput throughput;
  for (auto _ : state) svc.Timer_Verifica_Sol_Reinicar_BKPTimer();
  throughput.Report(state);
  // A tick that failed wrote a line; a good one writes none.
  if (std::filesystem::exists(fakes.LogPath())) {
    state.SkipWithError("the tick wrote to the activity log");
  }
}

// Repetitions, randomly interleaved (see main), so that the floor and the
// service's cycle see the same load of the machine; compare the medians.
#define CVB_POLL_BENCH(fn) \
  BENCHMARK(fn)->Threads(1)->Threads(8)->UseRealTime()->MinTime(0.5)->Repetitions(5)

CVB_POLL_BENCH(BM_BareCCycle);
CVB_POLL_BENCH(BM_ConnectionCycle);
CVB_POLL_BENCH(BM_ServiceTick);

}  // namespace
}  // namespace cvb

int main(int argc, char** argv) {
  // Interleaving is on unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
