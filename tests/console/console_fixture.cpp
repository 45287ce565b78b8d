/*
 * Runs a real console on the loopback address for each test and speaks to it over HTTP as a
 * browser would. SetUp empties the tables, writes an operators file and starts the server on a
 * thread of its own; TearDown stops that thread before it removes the folder. Two database
 * accounts are in play: the console works with console_account_, while the tests put rows in place
 * through table_, with the test server's own account. Get and Post keep no state between calls, so
 * a test carries the cookie from Login, and the token from Csrf, to its later requests itself.
 */
#include "console/console_fixture.h"

#include <unistd.h>

#include <cstdlib>

#include "clients/system_clients.h"
#include "console/operators.h"

namespace cvb::console::test {

void ConsoleFixture::SetUp() {
  // GTEST_SKIP returns from SetUp, yet TearDown still runs; it must cope with no console and an
  // empty dir_.
  if (!cvb::test::GetMySqlTestServer(server_)) GTEST_SKIP();
  const char* user = std::getenv("CVB_MYSQL_CONSOLE_USER");
  const char* password = std::getenv("CVB_MYSQL_CONSOLE_PASSWORD");
  if (user == nullptr || password == nullptr) {
    // A test server without the console's account counts as a failure, so that the tests are not
    // skipped unnoticed.
    ADD_FAILURE() << "CVB_MYSQL_CONSOLE_USER/_PASSWORD are not set: start the MariaDB test "
                     "server with scripts/mariadb_server.sh start";
    GTEST_SKIP();
  }
  console_account_ = server_.params;
  console_account_.user = user;
  console_account_.password = password;
  table_ = std::make_unique<cvb::test::RequestTable>(server_.params);
  // Tests count rows over whole tables, so nothing may remain from an earlier test.
  Sql("delete from bkp_console_solicitacao");
  Sql("delete from bkp_solicita_reinicializacao");
  Sql("delete from bkp_status_instalacao");

  // Process id and test name keep test processes running side by side apart, as in
  // "cvbc-4711-PagesAndOrder".
  dir_ = std::filesystem::temp_directory_path() /
         ("cvbc-" + std::to_string(::getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Process ids come round again, so an old run may have left a folder of this name.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  operators_file_ = (dir_ / "operators").string();
  WriteOperatorsFile(operators_file_, {{kOperator, HashPassword(kPassword)}});

  ServerOptions fast;
  fast.failed_login_delay = std::chrono::milliseconds(20);
  StartConsole(fast);
}

void ConsoleFixture::MakeServiceWithTheInstallationsAccount(std::int32_t entity,
                                                            const std::string& server) {
  const char* fleet_user = std::getenv("CVB_MYSQL_FLEET_USER");
  const char* fleet_password = std::getenv("CVB_MYSQL_FLEET_PASSWORD");
  ASSERT_TRUE(fleet_user && fleet_password);
  central_client_ = MakeSystemMySqlClient();
  // A bare pointer: central_client_ must outlive the service, so tests reset svc_ before they end.
  platform_.mysql = central_client_.get();
  platform_.settings.Servidor_BD_MySql = server_.params.host;
  platform_.settings.Usuario_BD_MySql = fleet_user;
  platform_.settings.Senha_BD_MySql = fleet_password;
  MakeService(entity, server);
}

void ConsoleFixture::TearDown() {
  StopConsole();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

// May be called again within a test to change the options; the running console is stopped first
// and port_ may change.
void ConsoleFixture::StartConsole(ServerOptions options) {
  StopConsole();
  ConsoleSettings s;
  s.listen_address = "127.0.0.1";
  // Port 0 lets the system pick a free one; Bind gives the port it picked, before the thread
  // starts.
  s.listen_port = 0;
  s.operators_file = operators_file_;
  s.silence_minutes = 10;
  s.page_size = 50;
  s.database = console_account_;
  console_ = std::make_unique<ConsoleServer>(s, MakeSystemMySqlClient(), options);
  port_ = console_->Bind();
  console_thread_ = std::thread([this] { console_->Run(); });
}

void ConsoleFixture::StopConsole() {
  // Stop, join, reset, in this order: the thread is inside console_->Run(), so the object must
  // live until the join. Does nothing when no console runs.
  if (console_) console_->Stop();
  if (console_thread_.joinable()) console_thread_.join();
  console_.reset();
}

void ConsoleFixture::Sql(const std::string& sql) { table_->connection().Execute(sql); }

// Times are reckoned from the database's own now(), so the test machine's clock plays no part. For
// nightly_hours_ago, 0 means just now; only an absent value gives NULL.
void ConsoleFixture::AddReport(const Report& r) {
  const auto text = [](const std::optional<std::string>& v) {
    return v ? cvb::test::HexText(*v) : std::string("NULL");
  };
  Sql("insert into bkp_status_instalacao (entidade_id, nome_servidor, data_relato, versao, "
      "plataforma, estado_servico_backup, pid_servico_backup, pid_servidor_apl, "
      "data_reinicio_noturno, tentativas_reinicio_noturno, solicitacoes_atendidas, "
      "data_inicio_servico, ultima_falha) values (" +
      std::to_string(r.entidade) + ", " + cvb::test::HexText(r.servidor) + ", now() - interval " +
      std::to_string(r.minutes_ago) + " minute, " + cvb::test::HexText(r.versao) + ", " +
      cvb::test::HexText(r.plataforma) + ", " + cvb::test::HexText(r.estado) + ", 100, 200, " +
      (r.nightly_hours_ago ? "now() - interval " + std::to_string(*r.nightly_hours_ago) + " hour"
                           : std::string("NULL")) +
      ", 1, 0, now() - interval 3 day, " + text(r.falha) + ")");
}

void ConsoleFixture::AddRequest(std::int32_t entidade, const std::string& servidor,
                                int minutes_ago) {
  Sql("insert into bkp_solicita_reinicializacao (entidade_id, nome_servidor, data_solicitacao) "
      "values (" +
      std::to_string(entidade) + ", " + cvb::test::HexText(servidor) + ", now() - interval " +
      std::to_string(minutes_ago) + " minute)");
}

namespace {

ConsoleFixture::Answer From(const httplib::Result& result, const std::string& what) {
  ConsoleFixture::Answer a;
  // A failed exchange is recorded here and gives status 0, so callers can go on without a check.
  if (!result) {
    ADD_FAILURE() << "no answer from the console to " << what << ": "
                  << httplib::to_string(result.error());
    return a;
  }
  a.status = result->status;
  a.body = result->body;
  a.location = result->get_header_value("Location");
  a.set_cookie = result->get_header_value("Set-Cookie");
  return a;
}

httplib::Headers Cookies(const std::string& cookies) {
  if (cookies.empty()) return {};
  return {{"Cookie", cookies}};
}

}  // namespace

// The client does not follow redirects, so tests see each 303 and its Location themselves.
ConsoleFixture::Answer ConsoleFixture::Get(const std::string& path, const std::string& cookies) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(60, 0);
  return From(client.Get(path.c_str(), Cookies(cookies)), "GET " + path);
}

ConsoleFixture::Answer ConsoleFixture::Post(const std::string& path, const httplib::Params& form,
                                            const std::string& cookies) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(60, 0);
  return From(client.Post(path.c_str(), Cookies(cookies), form), "POST " + path);
}

std::string ConsoleFixture::Login(const std::string& name, const std::string& password,
                                  Answer* answer) {
  const Answer page = Get("/entrar");
  // From "name=abc; HttpOnly" this keeps "name=abc", and the next line "abc": the form's token is
  // the cookie's own value.
  const std::string cookie = page.set_cookie.substr(0, page.set_cookie.find(';'));
  const std::string token = cookie.substr(cookie.find('=') + 1);
  const Answer a =
      Post("/entrar", {{"token", token}, {"operador", name}, {"senha", password}}, cookie);
  if (answer != nullptr) *answer = a;
  if (a.status != 303 || a.set_cookie.rfind("cvbc_sessao=", 0) != 0) return "";
  return a.set_cookie.substr(0, a.set_cookie.find(';'));
}

std::string ConsoleFixture::Csrf(const std::string& html) {
  const std::string mark = "name=\"csrf\" value=\"";
  const auto at = html.find(mark);
  if (at == std::string::npos) return "";
  const auto start = at + mark.size();
  return html.substr(start, html.find('"', start) - start);
}

std::size_t ConsoleFixture::Count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  // Steps on by one character, so overlapping finds count: "aa" is in "aaa" twice.
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace cvb::console::test
