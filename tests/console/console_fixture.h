#pragma once

// The console against the MariaDB test server (scripts/mariadb_server.sh):
// the console's own account (CVB_MYSQL_CONSOLE_USER, the grant of
// sql/console.sql), a running ConsoleServer on a free port of 127.0.0.1, an
// operators file of its own, and the test account for writing the tables'
// rows behind the console's back.  Derived from the restart-request fixture,
// so that a test can run the service's own poll against the same server.

#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "console/console_server.h"
#include "integration/mysql_test_env.h"
#include "service/restart_requests_fixture.h"

namespace cvb::console::test {

inline constexpr const char* kOperator = "ana";
inline constexpr const char* kPassword = "senha-de-teste-1";

// One installation's report row, as the tests write it.
struct Report {
  std::int32_t entidade = 1;
  std::string servidor = "srv";
  int minutes_ago = 1;  // data_relato
  std::string versao = "1.0.0+gabc";
  std::string plataforma = "linux-x86_64";
  std::string estado = "executando";
  // data_reinicio_noturno: hours ago; none for NULL.
  std::optional<int> nightly_hours_ago;
  std::optional<std::string> falha;
};

class ConsoleFixture : public cvb::test::RestartRequestsFixture {
 public:
  // The HTTP client's answers.
  struct Answer {
    int status = 0;
    std::string body;
    std::string location;
    std::string set_cookie;
  };

 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the console with these options (SetUp starts it with fast ones).
  void StartConsole(ServerOptions options);
  void StopConsole();

  void Sql(const std::string& sql);
  void AddReport(const Report& r);
  // An open request filed `minutes_ago` by hand (no console record).
  void AddRequest(std::int32_t entidade, const std::string& servidor, int minutes_ago);

  // A fresh client to the console, with the cookies given.
  Answer Get(const std::string& path, const std::string& cookies = "");
  Answer Post(const std::string& path, const httplib::Params& form,
              const std::string& cookies = "");

  // Logs in; gives the session cookie ("cvbc_sessao=...") or empty.
  std::string Login(const std::string& name, const std::string& password, Answer* answer = nullptr);
  // The anti-forgery token of the page's forms.
  static std::string Csrf(const std::string& html);
  // How many times `needle` occurs in `hay`.
  static std::size_t Count(const std::string& hay, const std::string& needle);
  // The service of installation (entity, server) on the real MySQL client,
  // logging in with the installations' account, as a site's service does.
  void MakeServiceWithTheInstallationsAccount(std::int32_t entity, const std::string& server);

  cvb::test::MySqlTestServer server_;
  MySqlParams console_account_;
  std::unique_ptr<cvb::test::RequestTable> table_;
  std::filesystem::path dir_;
  std::string operators_file_;
  int port_ = 0;
  std::unique_ptr<ConsoleServer> console_;
  std::thread console_thread_;
  std::unique_ptr<MySqlClient> central_client_;
};

}  // namespace cvb::console::test
