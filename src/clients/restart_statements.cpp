/*
 * Composes the SQL that looks up and marks one installation's restart requests, and the Portuguese
 * message for a failed connection to the central database. The statements are only built here, not
 * run, and the message takes its date and time from DateTimeText.
 */
#include "clients/restart_statements.h"

#include "log/regional.h"

namespace cvb {

namespace {
constexpr const char* kSelectHead =
    "select entidade_id, nome_servidor, data_solicitacao, solicitacao_atendida from "
    "bkp_solicita_reinicializacao where entidade_id = ";
constexpr const char* kUpdateHead =
    "update bkp_solicita_reinicializacao set solicitacao_atendida = 1 where entidade_id = ";
// The leading blanks keep the condition apart from the entity number put before it, as in
// "entidade_id = 7  and nome_servidor = ".
constexpr const char* kServerNameCondition = "  and nome_servidor = ";
constexpr const char* kOpenCondition = "  and solicitacao_atendida = 0";
}  // namespace

RestartStatements BuildRestartStatements(MySqlConnection& connection, std::int32_t Entidade_ID,
                                         const std::string& Entidade_HTTP) {
  const std::string entity = std::to_string(Entidade_ID);
  const std::string server = "'" + connection.Escape(Entidade_HTTP) + "'";
  RestartStatements s;
  s.select_open = kSelectHead + entity + kServerNameCondition + server + kOpenCondition;
  s.mark_handled = kUpdateHead + entity + kServerNameCondition + server;
  return s;
}

std::string DateTimeText(RegionalFormat& regional, const LocalTime& t) {
  std::string text = regional.ShortDate(t);
  // Midnight means all four fields are zero: one millisecond past it, the time is shown.
  const bool midnight = t.hour == 0 && t.minute == 0 && t.second == 0 && t.millisecond == 0;
  if (!midnight) text += " " + regional.LongTime(t);
  return text;
}

std::string CentralConnectFailureMessage(RegionalFormat& regional, const LocalTime& t,
                                         const std::string& failure) {
  return "Falha de conexão com BD MySql às " + DateTimeText(regional, t) + " - " + failure;
}

}  // namespace cvb
