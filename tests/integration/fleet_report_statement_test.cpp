// The report of the installation's state against the MariaDB test server:
// the table and grant of sql/fleet_report.sql, written by an account with the
// rights that file gives (CVB_MYSQL_FLEET_USER) and read back by the test
// account.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "base/version.h"
#include "clients/fleet_report_statement.h"
#include "clients/system_clients.h"
#include "integration/mysql_test_env.h"
#include "service/check.h"
#include "service/restart_requests_fixture.h"

namespace cvb {
namespace {

// Runs the service's polls against a real MariaDB server and checks the row each poll leaves about
// the installation. SetUp empties the request and status tables, and Use sets the table and
// account and then makes the service. A test plays the polls with Tick and reads the outcome back
// through Rows, which uses the connection of table_ and not the reporting account. Calling Use
// again in the middle of a test turns the service into another installation, or points it at
// another table, while the rows already written stay.
constexpr std::int32_t kEntity = 41;
const std::string kServer = "srv-a";
// Sql and Rows spell this table name out in their statements, so a change here alone would leave
// them looking at another table than the service writes.
constexpr const char* kTable = "bkp_status_instalacao";
// ReportLines picks log lines by this prefix. If it stopped matching the service's text, the
// checks that no report line exists would pass without testing anything.
constexpr const char* kReportOperation = "Relato do estado da instalação";

class FleetReportMySqlTest : public test::RestartRequestsFixture {
 protected:
  // The order matters: RequestTable needs the server's parameters, Sql needs table_, and Use comes
  // last because it makes the service from the settings and client put in place before it.
  void SetUp() override {
    if (!test::GetMySqlTestServer(server_)) GTEST_SKIP();
    const char* user = std::getenv("CVB_MYSQL_FLEET_USER");
    const char* password = std::getenv("CVB_MYSQL_FLEET_PASSWORD");
    if (user == nullptr || password == nullptr) {
      ADD_FAILURE() << "CVB_MYSQL_FLEET_USER/_PASSWORD are not set: start the MariaDB test "
                       "server with scripts/mariadb_server.sh start";
      // ADD_FAILURE does not leave the function. The skip does, and keeps the test body from
      // running without a service, while the failure already recorded still makes the test count
      // as failed.
      GTEST_SKIP();
    }
    fleet_user_ = user;
    fleet_password_ = password;
    table_ = std::make_unique<test::RequestTable>(server_.params);
    table_->Clear();
    // Several tests count every row of the table, so a row left by an earlier test would break
    // them.
    Sql("delete from bkp_status_instalacao");
    platform_.mysql = central_.get();
    Use(kTable, fleet_user_, fleet_password_, kEntity, kServer);
  }

  void Use(const std::string& table, const std::string& user, const std::string& password,
           std::int32_t entity, const std::string& server) {
    platform_.settings.Servidor_BD_MySql = server_.params.host;
    platform_.settings.Usuario_BD_MySql = user;
    platform_.settings.Senha_BD_MySql = password;
    platform_.settings.FleetReportTable = table;
    MakeService(entity, server);
  }

  void Sql(const std::string& sql) { table_->connection().Execute(sql); }
  // The condition is pasted into the statement as it stands, so it must be valid SQL; "1" counts
  // the whole table.
  std::size_t Rows(const std::string& where) {
    return table_->connection().QueryRowCount("select 1 from bkp_status_instalacao where " + where);
  }
  // The server name goes through HexText and not into a quoted literal, so the check does not lean
  // on the kind of escaping it is there to test.
  static std::string Key(std::int32_t entity, const std::string& server) {
    return "entidade_id = " + std::to_string(entity) +
           " and nome_servidor = " + test::HexText(server);
  }
  std::vector<std::string> ReportLines() const {
    std::vector<std::string> out;
    for (const std::string& l : LogLines()) {
      if (l.rfind(kReportOperation, 0) == 0) out.push_back(l);
    }
    return out;
  }

  test::MySqlTestServer server_;
  std::string fleet_user_, fleet_password_;
  std::unique_ptr<test::RequestTable> table_;
  // platform_ gets only this client's address, so the fixture must keep it for as long as a
  // service uses it.
  std::unique_ptr<MySqlClient> central_ = MakeSystemMySqlClient();
};

TEST_F(FleetReportMySqlTest, TheRowAppearsAndIsWrittenOverAtEveryPoll) {
  Tick();
  const std::string key = Key(kEntity, kServer);
  EXPECT_EQ(Rows("1"), 1u);
  EXPECT_EQ(Rows(key + " and data_relato > now() - interval 1 minute and versao = " +
                 test::HexText(std::string(ProductVersion())) +
                 " and plataforma = " + test::HexText(std::string(ProductPlatform())) +
                 " and estado_servico_backup = 'executando' and pid_servico_backup = 1000"
                 " and pid_servidor_apl is null and data_parada_atualizacao is null"
                 " and data_reinicio_noturno is null and solicitacoes_atendidas = 0"
                 " and ultima_falha is null"),
            1u);

  // The row is written over: an hour back, then a poll that carries out a
  // request brings it to now, with the request counted.
  Sql("update bkp_status_instalacao set data_relato = now() - interval 1 hour");
  // One open request makes the next poll restart the backup service, which is what moves the
  // counter from 0 to 1.
  table_->Add(kEntity, kServer);
  Tick();
  EXPECT_EQ(Rows("1"), 1u);
  // The first poll reported process 1000, so any other id shows that the row describes the process
  // after the restart.
  EXPECT_EQ(Rows(key + " and data_relato > now() - interval 1 minute"
                       " and solicitacoes_atendidas = 1 and pid_servico_backup <> 1000"
                       " and data_inicio_servico < now() - interval 30 second"),
            1u);
  EXPECT_EQ(table_->Count(kEntity, kServer, true), 1u);
  EXPECT_TRUE(ReportLines().empty());
  // The poll closes its connection to the central server when it is done.
  EXPECT_FALSE(svc_->Requests().Connected());
}

TEST_F(FleetReportMySqlTest, InstallationsOfOneEntityOnTwoServersKeepTheirOwnRows) {
  const std::string other = "SRV-A";  // the same name in capitals is another server
  // Four polls leave three rows: (41, srv-a), (41, SRV-A) written twice, and (42, srv-a). A
  // comparison that ignored case would merge the first two.
  Tick();
  Use(kTable, fleet_user_, fleet_password_, kEntity, other);
  Tick();
  Tick();
  Use(kTable, fleet_user_, fleet_password_, kEntity + 1, kServer);
  Tick();
  EXPECT_EQ(Rows("1"), 3u);
  EXPECT_EQ(Rows(Key(kEntity, kServer)), 1u);
  EXPECT_EQ(Rows(Key(kEntity, other)), 1u);
  EXPECT_EQ(Rows(Key(kEntity + 1, kServer)), 1u);
}

// A server name and a failure text made to break out of their literals reach
// the table as they are (the failure masked and bounded).
TEST_F(FleetReportMySqlTest, HostileServerNamesAndFailureTextsStayData) {
  struct Source : FleetReportSource {
    std::string failure;
    FleetReport Current() override {
      FleetReport r;
      r.backup_state = "parado";
      r.last_failure = failure;
      return r;
    }
  } source;
  const std::string names[] = {
      "x', 1, 1); delete from bkp_status_instalacao; -- ",
      "a\\', now()) #",
      "Servi\xC3\xA7o \"Reposit\xC3\xB3rio\"`;\n",
  };
  // The first text holds the server's address, to be masked; the second is longer than the
  // column's bound of 500; the third has a UTF-8 lead byte with no continuation byte after it.
  const std::string failures[] = {
      "'); drop table bkp_status_instalacao; -- at 127.0.0.1",
      std::string("\\'\\\"\r\n\t\x1b[2J") + std::string(700, 'z'),
      "\xC3 half a character",
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Use(kTable, fleet_user_, fleet_password_, kEntity, names[i]);
    source.failure = failures[i];
    // Use has just made a new service, so the source has to be set again in each round.
    svc_->SetFleetReportSource(&source);
    Tick();
    // The source is a local of this test while the service belongs to the fixture, so the link is
    // cut before the source goes away.
    svc_->SetFleetReportSource(nullptr);
    EXPECT_TRUE(ReportLines().empty()) << ReportLines()[0];
    // The expected text comes from FleetFailureText itself, so this comparison alone would not
    // notice a wrong mask or bound. The literal checks after the loop do.
    const std::string expected = FleetFailureText(failures[i], server_.params.host);
    EXPECT_EQ(Rows(Key(kEntity, names[i]) + " and ultima_falha = " + test::HexText(expected)), 1u)
        << expected;
  }
  EXPECT_EQ(Rows("1"), 3u);
  EXPECT_EQ(Rows("ultima_falha like '%127.0...%'"), 1u);
  // Only the second text reaches the bound: its 700 letters alone exceed it. char_length counts
  // characters, not bytes.
  EXPECT_EQ(Rows("char_length(ultima_falha) = 500"), 1u);
}

// The service's own notes: a failure of the restart loop is the row's last
// failure, and a restart carried out counts.
TEST_F(FleetReportMySqlTest, TheServicesLastFailureIsReported) {
  table_->Add(kEntity, kServer);
  // The start fails, so the request is not carried out and the counter in the row stays at 0.
  tool_.FailAction("start", "The service-control tool could not be started");
  Tick();
  EXPECT_EQ(Rows(Key(kEntity, kServer) +
                 " and ultima_falha = 'The service-control tool could not be started'"
                 " and solicitacoes_atendidas = 0"),
            1u);
}

// A report that cannot be written (no such table; a table the account has
// no right on) is one log line however many polls fail the same way, and the
// requests are carried out and marked all the same.
TEST_F(FleetReportMySqlTest, AMissingTableOrRightIsOneLinePerFailureRun) {
  struct Case {
    const char* what;
    std::string table;
    // False takes the test account. MariaDB checks rights before it looks for the table, so an
    // account without rights on that name would be told of the denial and not of the missing
    // table.
    bool fleet_account;
    std::string failure;
    const char* at;  // the first poll's time: the case before restarted once
  };
  const Case cases[] = {
      {"missing table", "bkp_nao_existe", false, "Table 'backup.bkp_nao_existe' doesn't exist",
       "14:07:09"},
      {"no right", "bkp_status_sem_direito", true,
       "INSERT, UPDATE command denied to user '" + fleet_user_ +
           "'@'127.0...' for table `backup`.`bkp_status_sem_direito`",
       "14:07:44"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    table_->Clear();
    std::filesystem::remove(LogPath());
    // The recorded commands add up over the cases, unlike the request table and the log, which are
    // emptied above; the check below therefore counts from here.
    const std::size_t before = system_.Commands().size();
    Use(c.table, c.fleet_account ? fleet_user_ : server_.params.user,
        c.fleet_account ? fleet_password_ : server_.params.password, kEntity, kServer);
    Tick();
    // The request arrives between two failing reports, so the poll that carries it out also fails
    // to report, and the third poll fails once more. All three together may log one line.
    table_->Add(kEntity, kServer);
    Tick();
    Tick();
    EXPECT_EQ(ReportLines(),
              std::vector<std::string>{Line(kReportOperation, c.at,
                                            "Falha ao relatar o estado da instalação na tabela " +
                                                c.table + ": " + c.failure)});
    // The single request accounts for both commands; carrying it out again in the third poll would
    // add more.
    EXPECT_EQ(system_.Commands().size(), before + 2);
    EXPECT_EQ(table_->Count(kEntity, kServer, true), 1u);
    EXPECT_FALSE(svc_->Requests().Connected());
  }
}

TEST_F(FleetReportMySqlTest, CheckSaysWhetherTheTableCanBeWrittenAndWritesNothing) {
  std::ostringstream out;
  EXPECT_TRUE(CheckCentralDatabase(svc_->platform(), svc_->Config(), out));
  EXPECT_EQ(out.str(),
            "Central database: 0 open request(s)\n"
            "Central report table: bkp_status_instalacao can be written\n");
  // No poll has run and SetUp emptied the table, so a row here could only come from the check
  // itself.
  EXPECT_EQ(Rows("1"), 0u);

  Use("bkp_status_sem_direito", fleet_user_, fleet_password_, kEntity, kServer);
  std::ostringstream refused;
  // The request table still answers, yet the refused report table is enough to make the whole
  // check fail.
  EXPECT_FALSE(CheckCentralDatabase(svc_->platform(), svc_->Config(), refused));
  EXPECT_EQ(refused.str(),
            "Central database: 0 open request(s)\n"
            "Central report table: bkp_status_sem_direito: error: INSERT, UPDATE command denied "
            "to user '" +
                fleet_user_ + "'@'127.0...' for table `backup`.`bkp_status_sem_direito`\n");
}

}  // namespace
}  // namespace cvb
