// One backup-task probe (GetBKPemAndamento) against the Firebird test server,
// beside its floor: a bare attach, the same statement, one fetch and a detach
// through the same client library, with nothing around them.  Goal: the probe
// within 1.1 times the floor.  Needs the CVB_FB_* environment that
// scripts/firebird_server.sh start prints.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/system_library.h"
#include "clients/backup_task_question.h"
#include "clients/client_libraries.h"
#include "clients/fb_connection.h"
#include "clients/fbclient_library.h"
#include "clients/probe_service.h"
#include "clients/system_clients.h"

namespace {

struct Server {
  std::string connection, user, password;
};

bool ServerFromEnvironment(Server& s, benchmark::State& state) {
  const char* connection = std::getenv("CVB_FB_CONNECTION");
  const char* user = std::getenv("CVB_FB_USER");
  const char* password = std::getenv("CVB_FB_PASSWORD");
  if (connection == nullptr || user == nullptr || password == nullptr) {
    state.SkipWithError(
        "CVB_FB_CONNECTION/USER/PASSWORD not set: start scripts/firebird_server.sh");
    return false;
  }
  s = {connection, user, password};
  return true;
}

void BM_GetBKPemAndamento(benchmark::State& state) {
  Server server;
  if (!ServerFromEnvironment(server, state)) return;
  auto client = cvb::MakeSystemFirebirdClient();
  cvb::test::ProbeService service(client.get(), server.connection, server.user, server.password);
  for (auto _ : state) {
    benchmark::DoNotOptimize(service.svc().GetBKPemAndamento());
  }
}

// The floor: the ISC calls of one probe and nothing else.
bool BareProbe(const cvb::FbClientApi& api, const std::string& address, const std::string& dpb) {
  ISC_STATUS_ARRAY status = {};
  isc_db_handle db = 0;
  isc_tr_handle tr = 0;
  isc_stmt_handle st = 0;
  api.isc_attach_database(status, static_cast<short>(address.size()), address.c_str(), &db,
                          static_cast<short>(dpb.size()), dpb.data());
  static const char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed,
                             isc_tpb_rec_version, isc_tpb_nowait};
  api.isc_start_transaction(status, &tr, 1, &db, static_cast<int>(sizeof tpb), tpb);
  api.isc_dsql_allocate_statement(status, &db, &st);
  XSQLDA da{};
  da.version = SQLDA_VERSION1;
  da.sqln = 1;
  api.isc_dsql_prepare(status, &tr, &st, 0, cvb::kBackupTaskStatement, SQL_DIALECT_V6, &da);
  char value[64] = {};
  short null_flag = 0;
  da.sqlvar[0].sqldata = value;
  da.sqlvar[0].sqlind = &null_flag;
  da.sqlvar[0].sqltype |= 1;
  api.isc_dsql_execute(status, &tr, &st, SQL_DIALECT_V6, nullptr);
  const bool ok = api.isc_dsql_fetch(status, &st, SQL_DIALECT_V6, &da) == 0 && value[0] == 'S';
  api.isc_dsql_free_statement(status, &st, DSQL_drop);
  api.isc_commit_transaction(status, &tr);
  api.isc_detach_database(status, &db);
  return ok;
}

struct Floor {
  const cvb::FbClientApi& api =
      cvb::LoadFbClient(cvb::FirebirdClientLibraries({}), cvb::LoadSystemLibrary);
  std::string address, dpb;
  explicit Floor(const Server& server) {
    cvb::FbConnection connection;
    cvb::SetBackupConnectionParams(connection, server.connection, server.user, server.password);
    address = cvb::FbAddress(connection);
    dpb.assign(1, isc_dpb_version1);
    dpb += static_cast<char>(isc_dpb_user_name);
    dpb += static_cast<char>(server.user.size());
    dpb += server.user;
    dpb += static_cast<char>(isc_dpb_password);
    dpb += static_cast<char>(server.password.size());
    dpb += server.password;
    const std::string methods = "Srp256,Srp";  // the login methods the probe allows
    dpb += static_cast<char>(isc_dpb_auth_plugin_list);
    dpb += static_cast<char>(methods.size());
    dpb += methods;
  }
  bool Run() const { return BareProbe(api, address, dpb); }
};

void BM_BareClientFloor(benchmark::State& state) {
  Server server;
  if (!ServerFromEnvironment(server, state)) return;
  const Floor floor(server);
  for (auto _ : state) {
    benchmark::DoNotOptimize(floor.Run());
  }
}

// The two side by side in one loop, in alternating order, each timed on its
// own: on a machine shared with other work this is the fairer comparison.
// Counters: floor_ms and probe_ms per call, and their ratio.
void BM_ProbeBesideFloor(benchmark::State& state) {
  Server server;
  if (!ServerFromEnvironment(server, state)) return;
  const Floor floor(server);
  auto client = cvb::MakeSystemFirebirdClient();
  cvb::test::ProbeService service(client.get(), server.connection, server.user, server.password);
  using Clock = std::chrono::steady_clock;
  Clock::duration floor_time{}, probe_time{};
  bool probe_first = false;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const bool probe = (k == 0) == probe_first;
      const auto start = Clock::now();
      benchmark::DoNotOptimize(probe ? service.svc().GetBKPemAndamento() : floor.Run());
      (probe ? probe_time : floor_time) += Clock::now() - start;
    }
    probe_first = !probe_first;
  }
  const double n = static_cast<double>(state.iterations());
  const double floor_ms = std::chrono::duration<double, std::milli>(floor_time).count() / n;
  const double probe_ms = std::chrono::duration<double, std::milli>(probe_time).count() / n;
  state.counters["floor_ms"] = floor_ms;
  state.counters["probe_ms"] = probe_ms;
  state.counters["ratio"] = probe_ms / floor_ms;
}

// Measured in wall time: the cost is mostly the round trips to the server.
BENCHMARK(BM_BareClientFloor)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_GetBKPemAndamento)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_ProbeBesideFloor)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
