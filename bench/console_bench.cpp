// The fleet console with 100,000 installations in the report table: a page
// of the list with the counts (GET /, through HTTP, as a logged-in operator)
// beside the bare queries of the same rows on the same server (the console's
// three statements through the client library's C API, rows read and
// dropped).  Needs the CVB_MYSQL_* environment of scripts/mariadb_server.sh;
// the rows are added under entity codes of their own and removed at the end.

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <mysql.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "clients/system_clients.h"
#include "console/console_server.h"
#include "console/fleet_view.h"
#include "console/operators.h"

namespace {

using namespace cvb;
using namespace cvb::console;

// Times the console's page over HTTP against its three SQL statements run directly, on one shared
// set of rows. The first benchmark to run builds the World: it fills the table, starts the console
// on a thread of its own, logs in and opens the bare connection. ConsolePage then sends the
// session cookie with each request, while BareQueries has FleetView build the statements once and
// repeats them on the bare connection. A setup problem noted in the World makes each benchmark
// skip with that text.
constexpr int kRows = 100000;
constexpr int kFirstEntity = 900000;

// Holds what the benchmarks share. The admin account adds and deletes the rows; the console
// account serves both the console and the bare connection, so the two sides read with the same
// rights.
struct World {
  std::string why;  // not empty: cannot run
  MySqlParams admin, console;
  std::unique_ptr<MySqlClient> client = MakeSystemMySqlClient();
  std::unique_ptr<MySqlConnection> db;
  std::unique_ptr<ConsoleServer> server;
  std::thread thread;
  int port = 0;
  std::string session;
  std::filesystem::path dir;
  MYSQL* bare = nullptr;

  World() {
    const char* env[] = {"CVB_MYSQL_HOST", "CVB_MYSQL_USER", "CVB_MYSQL_PASSWORD",
                         "CVB_MYSQL_CONSOLE_USER", "CVB_MYSQL_CONSOLE_PASSWORD"};
    for (const char* e : env) {
      if (std::getenv(e) == nullptr) {
        why = "CVB_MYSQL_* not set: eval \"$(scripts/mariadb_server.sh start)\" first";
        return;
      }
    }
    admin.host = console.host = std::getenv("CVB_MYSQL_HOST");
    admin.user = std::getenv("CVB_MYSQL_USER");
    admin.password = std::getenv("CVB_MYSQL_PASSWORD");
    console.user = std::getenv("CVB_MYSQL_CONSOLE_USER");
    console.password = std::getenv("CVB_MYSQL_CONSOLE_PASSWORD");
    db = client->NewConnection();
    db->Connect(admin);
    // Rows left by a run that did not reach its destructor would otherwise add to the counts or
    // clash with the new ones.
    Clean();
    // Each row follows from its sequence number, so runs get the same mix, with times relative to
    // now. Row 2100, for example, is bench-002100 of entity 900210, reported 20 minutes ago, with
    // version 0.9.0 on windows-i686, stopped, without a nightly restart and with a failure text.
    db->Execute(
        "insert into bkp_status_instalacao (entidade_id, nome_servidor, data_relato, versao, "
        "plataforma, estado_servico_backup, pid_servico_backup, data_reinicio_noturno, "
        "solicitacoes_atendidas, data_inicio_servico, ultima_falha) select " +
        std::to_string(kFirstEntity) +
        " + seq div 10, concat('bench-', lpad(seq, 6, '0')), now() - interval (seq mod 40) "
        "minute, if(seq mod 50 = 0, '0.9.0', '1.0.0+gbench'), if(seq mod 3 = 0, 'windows-i686', "
        "'linux-x86_64'), if(seq mod 100 = 0, 'parado', 'executando'), 1000 + seq, "
        "if(seq mod 7 = 0, null, now() - interval (seq mod 20) hour), 0, now() - interval 3 day, "
        "if(seq mod 25 = 0, 'Falha de conexão', null) from seq_1_to_" +
        std::to_string(kRows));

    dir = std::filesystem::temp_directory_path() / ("cvbc-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    WriteOperatorsFile((dir / "operators").string(), {{"bench", HashPassword("senha-do-bench")}});
    ConsoleSettings s;
    // Port 0 lets the system choose a free port; Bind returns the one that the HTTP clients must
    // use.
    s.listen_port = 0;
    s.operators_file = (dir / "operators").string();
    s.database = console;
    server = std::make_unique<ConsoleServer>(s, MakeSystemMySqlClient());
    port = server->Bind();
    thread = std::thread([this] { server->Run(); });
    httplib::Client http("127.0.0.1", port);
    const auto page = http.Get("/entrar");
    // The login form wants the cookie's value back as its token. Cutting at the first semicolon
    // leaves name=value for the Cookie header, and the part after the equals sign goes into the
    // form.
    const std::string cookie = page->get_header_value("Set-Cookie")
                                   .substr(0, page->get_header_value("Set-Cookie").find(';'));
    const auto login = http.Post("/entrar", {{"Cookie", cookie}},
                                 httplib::Params{{"token", cookie.substr(cookie.find('=') + 1)},
                                                 {"operador", "bench"},
                                                 {"senha", "senha-do-bench"}});
    const std::string set = login ? login->get_header_value("Set-Cookie") : "";
    session = set.substr(0, set.find(';'));
    // Only a cookie that starts with this name counts as a login; a failed request leaves an empty
    // string, which does not match either.
    if (session.rfind("cvbc_sessao=", 0) != 0) why = "the benchmark's operator could not log in";

    bare = mysql_init(nullptr);
    if (mysql_real_connect(bare, console.host.c_str(), console.user.c_str(),
                           console.password.c_str(), "backup", console.port, nullptr,
                           0) == nullptr) {
      why = std::string("bare connection: ") + mysql_error(bare);
    }
  }
  // The constructor returns early when the environment is incomplete, so each part is checked
  // before it is released. Stop comes before join, since the thread ends only when Run returns,
  // and destroying a thread still joinable would terminate the program.
  ~World() {
    if (server) server->Stop();
    if (thread.joinable()) thread.join();
    if (bare != nullptr) mysql_close(bare);
    if (db) Clean();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // Deletes by entity code alone, whatever the server name, so codes from kFirstEntity upwards
  // must stay reserved for this benchmark.
  void Clean() {
    db->Execute("delete from bkp_status_instalacao where entidade_id >= " +
                std::to_string(kFirstEntity));
  }

  // One statement through the C API, its rows read and dropped.
  bool Bare(const std::string& sql) {
    if (mysql_real_query(bare, sql.data(), sql.size()) != 0) return false;
    // Rows are streamed from the server, not stored first. They must be read to the end before the
    // connection can take the next statement.
    MYSQL_RES* result = mysql_use_result(bare);
    if (result == nullptr) return false;
    while (mysql_fetch_row(result) != nullptr) {
    }
    mysql_free_result(result);
    return true;
  }
};

World& TheWorld() {
  // Built on the first call, which both benchmarks make before their timed loop, so the setup is
  // not measured; destroyed at program exit, which removes the rows.
  static World world;
  return world;
}

// The console's page: counts, the filter's total and one page of rows.
void ConsolePage(benchmark::State& state, const std::string& query) {
  World& w = TheWorld();
  if (!w.why.empty()) return state.SkipWithError(w.why.c_str());
  httplib::Client http("127.0.0.1", w.port);
  // One connection serves the iterations, so connecting does not weigh on each page.
  http.set_keep_alive(true);
  for (auto _ : state) {
    const auto res = http.Get(("/" + query).c_str(), {{"Cookie", w.session}});
    if (!res || res->status != 200) return state.SkipWithError("the page did not answer 200");
    benchmark::DoNotOptimize(res->body.size());
  }
}

// The same three statements, bare.
void BareQueries(benchmark::State& state, const std::string& query) {
  World& w = TheWorld();
  if (!w.why.empty()) return state.SkipWithError(w.why.c_str());
  FleetView view(10, 50);
  httplib::Params params;
  // The leading question mark is dropped before parsing. The empty query is handled apart, because
  // substr(1) on an empty string throws.
  httplib::detail::parse_query_text(query.empty() ? "" : query.substr(1), params);
  const ListQuery q = ListQuery::From({params.begin(), params.end()});
  // This connection only helps to build the statements, before the timing starts; they run on
  // w.bare.
  auto db = w.client->NewConnection();
  db->Connect(w.console);
  const std::string counts = view.CountsSql(), total = view.ListTotalSql(*db, q),
                    list = view.ListSql(*db, q);
  for (auto _ : state) {
    // Evaluation stops at the first statement that fails, so mysql_error still describes that one.
    if (!w.Bare(counts) || !w.Bare(total) || !w.Bare(list)) {
      return state.SkipWithError(mysql_error(w.bare));
    }
  }
}

const char* kFirst = "";
const char* kDeep = "?ordem=servidor&pagina=1000";
const char* kFiltered = "?estado=silenciosas&plataforma=windows-i686&ordem=servidor&dir=desc";

// Each query string is given to both functions, so every pair compares the same filter, order and
// page.
BENCHMARK_CAPTURE(ConsolePage, first_page, kFirst)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BareQueries, first_page, kFirst)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ConsolePage, page_1000_by_server, kDeep)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BareQueries, page_1000_by_server, kDeep)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ConsolePage, filtered, kFiltered)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BareQueries, filtered, kFiltered)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
