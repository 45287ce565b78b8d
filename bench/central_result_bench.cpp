// Memory that a long answer of the central server takes: 200,000 rows of
// 4 KB (800 MB), counted by the service's client, which reads the rows one by
// one, beside the same answer held whole by mysql_store_result in plain C,
// in the same run.  Each reports how far the process's peak resident memory
// (ru_maxrss) grew: the row-by-row one runs first, so that the other's peak
// does not hide it.  Needs the CVB_MYSQL_* environment that
// scripts/mariadb_server.sh start prints (the server's sequence engine makes
// the rows).

#include <benchmark/benchmark.h>
#include <mysql.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>

#include "clients/mysql_client.h"
#include "clients/system_clients.h"

namespace cvb {
namespace {

constexpr long kRows = 200000;
constexpr const char* kQuery = "select repeat('x', 4096) from seq_1_to_200000";

bool ServerParams(MySqlParams& p, std::string& why) {
  const char* host = std::getenv("CVB_MYSQL_HOST");
  const char* port = std::getenv("CVB_MYSQL_PORT");
  const char* user = std::getenv("CVB_MYSQL_USER");
  const char* password = std::getenv("CVB_MYSQL_PASSWORD");
  if (!host || !port || !user || !password) {
    why = "CVB_MYSQL_* not set: eval \"$(scripts/mariadb_server.sh start)\" first";
    return false;
  }
  p.host = host;
  p.port = static_cast<unsigned>(std::stoul(port));
  p.user = user;
  p.password = password;
  return true;
}

double PeakMib() {
  rusage usage{};
  (void)getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

void Report(benchmark::State& state, double peak_before, long rows) {
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["answer_mib"] = static_cast<double>(rows) * 4096 / (1024.0 * 1024.0);
  state.counters["peak_growth_mib"] = PeakMib() - peak_before;
}

// The service's client: QueryRowCount reads the rows one at a time.
void BM_RowByRow(benchmark::State& state) {
  MySqlParams params;
  std::string why;
  if (!ServerParams(params, why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  const double before = PeakMib();
  long rows = 0;
  for (auto _ : state) {
    try {
      auto connection = MakeSystemMySqlClient()->NewConnection();
      connection->StartConversation(params.conversation_limit);
      connection->Connect(params);
      rows = static_cast<long>(connection->QueryRowCount(kQuery));
      connection->Disconnect();
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  Report(state, before, rows);
}

// The whole answer held, as mysql_store_result keeps it.
void BM_StoreResult(benchmark::State& state) {
  MySqlParams params;
  std::string why;
  if (!ServerParams(params, why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  const double before = PeakMib();
  long rows = 0;
  for (auto _ : state) {
    MYSQL* mysql = mysql_init(nullptr);
    if (mysql_real_connect(mysql, params.host.c_str(), params.user.c_str(), params.password.c_str(),
                           params.database.c_str(), params.port, nullptr, 0) == nullptr ||
        mysql_query(mysql, kQuery) != 0) {
      state.SkipWithError(mysql_error(mysql));
      mysql_close(mysql);
      return;
    }
    MYSQL_RES* result = mysql_store_result(mysql);
    rows = result != nullptr ? static_cast<long>(mysql_num_rows(result)) : -1;
    if (result != nullptr) mysql_free_result(result);
    mysql_close(mysql);
  }
  Report(state, before, rows);
}

BENCHMARK(BM_RowByRow)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreResult)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace cvb

BENCHMARK_MAIN();
