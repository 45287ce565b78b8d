// The report of the installation's state after the restart requests, against
// a scripted central database on the simulated clock; and the report's
// statement and failure text alone.

#include "clients/fleet_report_statement.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/version.h"
#include "service/restart_requests_fixture.h"

namespace cvb {
namespace {

using test::RestartRequestsFixture;

bool IsReport(const std::string& sql) { return sql.rfind("insert into `bkp_status`", 0) == 0; }
bool IsSelect(const std::string& sql) { return sql.rfind("select ", 0) == 0; }
bool IsMark(const std::string& sql) { return sql.rfind("update ", 0) == 0; }

class FleetReportTest : public RestartRequestsFixture {
 protected:
  void SetUp() override {
    platform_.settings.FleetReportTable = "bkp_status";
    MakeService();
  }
  // Every select finds `rows` open requests; a report raises `report_failure`
  // while it is not empty.
  void Central(std::size_t rows) {
    mysql_.SetScript({nullptr, [rows](const std::string&) { return rows; },
                      [this](const std::string& sql) {
                        if (IsReport(sql) && !report_failure_.empty()) {
                          throw std::runtime_error(report_failure_);
                        }
                      }});
  }
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const std::string& s : mysql_.Statements()) {
      out.push_back(IsSelect(s) ? "select" : IsMark(s) ? "mark" : IsReport(s) ? "report" : s);
    }
    return out;
  }
  std::string report_failure_;
};

TEST_F(FleetReportTest, OffByDefaultTheTickSaysNothingMore) {
  platform_.settings.FleetReportTable.clear();
  MakeService();
  Central(1);
  Tick();
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"select", "mark"}));
}

// The report follows the requests on the same connection, also after a
// restart, and the connection is closed after it.
TEST_F(FleetReportTest, TheReportFollowsTheRequestsOnTheSameConnection) {
  Central(0);
  Tick();
  Central(1);
  Tick();
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"select", "report", "select", "mark", "report"}));
  EXPECT_EQ(mysql_.Connects(), 2);
  EXPECT_FALSE(mysql_.AnyConnected());
  const std::string last = mysql_.Statements().back();
  // One carried out, its restart's 35 s ago as the start was; the backup
  // service's process runs again.
  EXPECT_NE(last.find(", 'executando', "), std::string::npos) << last;
  EXPECT_NE(last.find(", 1, now() - interval 35 second, null) on duplicate key"), std::string::npos)
      << last;
}

// A failing report is one line per run of the same failure; the requests go
// on as before: the restart is carried out, the connection closed.
TEST_F(FleetReportTest, AFailingReportIsOneLinePerRunAndNeverStopsTheRequests) {
  Central(0);
  report_failure_ = "Table 'backup.bkp_status' doesn't exist";
  Tick();
  Tick();
  Central(1);
  Tick();  // a restart all the same
  EXPECT_EQ(system_.Commands().size(), 2u);
  EXPECT_FALSE(mysql_.AnyConnected());
  Central(0);
  report_failure_ = "INSERT command denied to user 'cvb'@'10.20.30.40' for table `bkp_status`";
  Tick();
  Tick();
  report_failure_.clear();
  Tick();
  report_failure_ = "Table 'backup.bkp_status' doesn't exist";
  Tick();
  const std::string op = "Relato do estado da instalação";
  const std::string head = "Falha ao relatar o estado da instalação na tabela bkp_status: ";
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            Line(op, "14:07:09", head + "Table 'backup.bkp_status' doesn't exist"),
                            Line("Reiniciando CvBackup", "14:07:39", test::kRestartLine),
                            Line(op, "14:07:44",
                                 head + "INSERT command denied to user 'cvb'@'10.20...' for table "
                                        "`bkp_status`"),
                            Line(op, "14:07:44", head + "Table 'backup.bkp_status' doesn't exist"),
                        }));
  EXPECT_EQ(mysql_.Connects(), 7);
  EXPECT_FALSE(mysql_.AnyConnected());
}

// The requests' failure leaves the connection open as before; the report is
// still made on it, and carries that failure.
TEST_F(FleetReportTest, AfterTheRequestsFailedTheReportCarriesTheFailure) {
  mysql_.SetScript({nullptr,
                    [](const std::string&) -> std::size_t {
                      throw std::runtime_error(
                          "Table 'backup.bkp_solicita_reinicializacao' "
                          "doesn't exist");
                    },
                    nullptr});
  Tick();
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"select", "report"}));
  EXPECT_NE(mysql_.Statements().back().find(
                "'Table \\'backup.bkp_solicita_reinicializacao\\' doesn\\'t exist')"),
            std::string::npos)
      << mysql_.Statements().back();
  EXPECT_TRUE(mysql_.AnyConnected());
}

// The conversation ends before the report: by the service's stop, or by its
// budget, spent on a server that trickles from the select on.  The report
// fails as any report does (its line for the budget; none at a stop, which
// writes no line), and the tick ends as usual, closing the connection:
// nothing escapes it to the event log.
TEST_F(FleetReportTest, AConversationEndedBeforeTheReportEndsTheTickAsUsual) {
  mysql_.SetScript({nullptr,
                    [this](const std::string&) -> std::size_t {
                      svc_->Requests().Stop();
                      return 0;
                    },
                    nullptr});
  EXPECT_NO_THROW(Tick());
  EXPECT_FALSE(mysql_.AnyConnected());
  EXPECT_TRUE(LogLines().empty());

  MakeService();
  mysql_.SetScript({nullptr,
                    [this](const std::string&) -> std::size_t {
                      mysql_.SetTrickle(&clock_);
                      return 0;
                    },
                    nullptr});
  EXPECT_NO_THROW(Tick());
  EXPECT_FALSE(mysql_.AnyConnected());
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Relato do estado da instalação-", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("Falha ao relatar o estado da instalação na tabela bkp_status: The "
                          "central database did not answer within the "),
            std::string::npos)
      << lines[0];
}

// A source handed in replaces the service's own notes.
TEST_F(FleetReportTest, ASourceHandedInFillsTheReport) {
  struct Source : FleetReportSource {
    FleetReport Current() override {
      FleetReport r;
      r.backup_state = "desconhecido";
      r.requests_carried_out = 42;
      return r;
    }
  } source;
  svc_->SetFleetReportSource(&source);
  Central(0);
  Tick();
  EXPECT_NE(mysql_.Statements().back().find("'desconhecido', null, null, null, null, null, null, "
                                            "42, now() - interval 0 second, null)"),
            std::string::npos)
      << mysql_.Statements().back();
  svc_->SetFleetReportSource(nullptr);
}

TEST(FleetReportStatement, EveryFieldInItsPlace) {
  test::IdleMySqlConnection connection;
  FleetReport r;
  r.backup_state = "executando";
  r.backup_pid = 1001;
  r.app_server_pid = 0;
  r.since_update_stop = Millis(90500);
  r.since_nightly_restart = Millis(3600000);
  r.nightly_attempts = 2;
  r.nightly_new_pid = 2002;
  r.requests_carried_out = 3;
  r.since_start = Millis(7200000);
  r.last_failure = "Can't connect to server on '10.1.2.3'\r\nagain";
  const std::string sql =
      BuildFleetReportStatement(connection, "bkp_status_instalacao", -5, "srv'01", r, "10.1.2.3");
  EXPECT_EQ(sql,
            "insert into `bkp_status_instalacao` (entidade_id, nome_servidor, data_relato, versao, "
            "plataforma, estado_servico_backup, pid_servico_backup, pid_servidor_apl, "
            "data_parada_atualizacao, data_reinicio_noturno, tentativas_reinicio_noturno, "
            "pid_novo_servidor_apl, solicitacoes_atendidas, data_inicio_servico, ultima_falha) "
            "values (-5, 'srv\\'01', now(), '" +
                std::string(ProductVersion()) + "', '" + std::string(ProductPlatform()) +
                "', 'executando', 1001, null, now() - interval 90 second, now() - interval 3600 "
                "second, 2, 2002, 3, now() - interval 7200 second, 'Can\\'t connect to server on "
                "\\'10.1...\\' | again') on duplicate key update data_relato = "
                "values(data_relato), versao = values(versao), plataforma = values(plataforma), "
                "estado_servico_backup = values(estado_servico_backup), pid_servico_backup = "
                "values(pid_servico_backup), pid_servidor_apl = values(pid_servidor_apl), "
                "data_parada_atualizacao = values(data_parada_atualizacao), "
                "data_reinicio_noturno = values(data_reinicio_noturno), "
                "tentativas_reinicio_noturno = values(tentativas_reinicio_noturno), "
                "pid_novo_servidor_apl = values(pid_novo_servidor_apl), solicitacoes_atendidas = "
                "values(solicitacoes_atendidas), data_inicio_servico = "
                "values(data_inicio_servico), ultima_falha = values(ultima_falha)");
}

TEST(FleetReportStatement, ATableNameThatIsNotPlainIsRefused) {
  test::IdleMySqlConnection connection;
  for (const char* table : {"", "a`; drop table x; --", "backup.t", "t t"}) {
    EXPECT_THROW(BuildFleetReportStatement(connection, table, 1, "s", FleetReport{}, ""),
                 std::runtime_error)
        << table;
    EXPECT_THROW(BuildFleetReportProbe(table), std::runtime_error) << table;
  }
}

TEST(FleetFailureText, MaskedPrintableWellFormedAndBounded) {
  const struct {
    const char* what;
    std::string failure;
    std::string expected;
  } cases[] = {
      {"address masked", "Lost connection to '10.1.2.3:45392'",
       "Lost connection to '10.1...:45392'"},
      {"line breaks and controls", "a\nb\tc\x1b[31md\x7f", "a | b c?[31md?"},
      {"ill-formed UTF-8", "falha \xC3 x", "falha \xEF\xBF\xBD x"},
      {"cut at 500 characters, not bytes", std::string(600, 'x'), std::string(500, 'x')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FleetFailureText(c.failure, "10.1.2.3"), c.expected) << c.what;
  }
  std::string accents;
  for (int i = 0; i < 600; ++i) accents += "\xC3\xA7";  // ç
  const std::string cut = FleetFailureText(accents, "");
  EXPECT_EQ(cut.size(), 1000u);  // 500 characters of two bytes
  EXPECT_EQ(cut, accents.substr(0, 1000));
}

}  // namespace
}  // namespace cvb
