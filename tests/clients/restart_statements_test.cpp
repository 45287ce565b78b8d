/*
 * Checks the text of the two SQL statements that BuildRestartStatements makes from an entity code
 * and a server name, and the message that CentralConnectFailureMessage makes from a time and an
 * error text. The statements need a connection because the name passes through its Escape before
 * it stands between quotes. MarkingConnection makes that step visible, while the fake database
 * shows the result with quotes and backslashes.
 */
#include "clients/restart_statements.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "harness/fakes.h"

namespace cvb {
namespace {

// A connection whose escaping is visible in the text, so that the tests see
// where the library's escaping is used.
class MarkingConnection : public test::IdleMySqlConnection {
 public:
  std::string Escape(const std::string& text) override {
    ++escapes;
    return "<" + text + ">";
  }
  int escapes = 0;
};

TEST(RestartStatements, TextOfBothStatements) {
  MarkingConnection connection;
  const RestartStatements s = BuildRestartStatements(connection, 123, "srv");
  EXPECT_EQ(s.select_open,
            "select entidade_id, nome_servidor, data_solicitacao, solicitacao_atendida from "
            "bkp_solicita_reinicializacao where entidade_id = 123  and nome_servidor = '<srv>'  "
            "and solicitacao_atendida = 0");
  EXPECT_EQ(s.mark_handled,
            "update bkp_solicita_reinicializacao set solicitacao_atendida = 1 where entidade_id "
            "= 123  and nome_servidor = '<srv>'");
  // One escape serves both statements: the name is escaped once and the result goes into each
  // text.
  EXPECT_EQ(connection.escapes, 1);
}

TEST(RestartStatements, EntityCodeAsDecimalAndNameAsEscapedLiteral) {
  struct Case {
    std::int32_t entity;
    std::string name;
    std::string condition;  // what follows "where entidade_id = " in the update
  };
  // The lowest 32-bit value is written as a subtraction because 2147483648 does not fit an int
  // before the minus sign applies.
  const Case cases[] = {
      {0, "", "0  and nome_servidor = ''"},
      {-17, "a", "-17  and nome_servidor = 'a'"},
      {2147483647, "O'Brien", "2147483647  and nome_servidor = 'O\\'Brien'"},
      {-2147483647 - 1, "c:\\x'", "-2147483648  and nome_servidor = 'c:\\\\x\\''"},
  };
  test::FakeMySql db;
  auto connection = db.NewConnection();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RestartStatements s = BuildRestartStatements(*connection, c.entity, c.name);
    const std::string head =
        "update bkp_solicita_reinicializacao set solicitacao_atendida = 1 where entidade_id = ";
    EXPECT_EQ(s.mark_handled, head + c.condition);
    // The select holds the same condition, followed by its filter on unhandled requests, so one
    // expected text checks both statements.
    EXPECT_NE(
        s.select_open.find("where entidade_id = " + c.condition + "  and solicitacao_atendida = 0"),
        std::string::npos)
        << s.select_open;
  }
}

TEST(RestartStatements, EscapeFailureIsRaised) {
  class Refusing : public MarkingConnection {
    std::string Escape(const std::string&) override { throw std::runtime_error("not connected"); }
  } connection;
  EXPECT_THROW(BuildRestartStatements(connection, 1, "x"), std::runtime_error);
}

TEST(CentralConnectFailureMessage, DateAndTimeExceptAtExactlyMidnight) {
  struct Case {
    LocalTime t;
    const char* expected;
  };
  // A 1 in the seventh field is enough to bring the time back, though it prints as 00:00:00:
  // midnight is judged below the second.
  const Case cases[] = {
      {{2024, 3, 5, 14, 7, 9, 0, 2}, "Falha de conexão com BD MySql às 05/03/2024 14:07:09 - boom"},
      {{2024, 3, 5, 0, 0, 0, 0, 2}, "Falha de conexão com BD MySql às 05/03/2024 - boom"},
      {{2024, 3, 5, 0, 0, 0, 1, 2}, "Falha de conexão com BD MySql às 05/03/2024 00:00:00 - boom"},
      {{2024, 3, 5, 0, 0, 1, 0, 2}, "Falha de conexão com BD MySql às 05/03/2024 00:00:01 - boom"},
  };
  test::FakeRegional regional;
  for (const Case& c : cases) {
    EXPECT_EQ(CentralConnectFailureMessage(regional, c.t, "boom"), c.expected);
  }
}

}  // namespace
}  // namespace cvb
