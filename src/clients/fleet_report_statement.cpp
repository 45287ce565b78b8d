/*
 * Builds the SQL text of an upsert into the report table; running it is left to the caller, and
 * the connection serves only to escape text. The real statement and the probe share Head and
 * UpdateTail, so both name the same columns. Values are matched by position: a change to kColumns
 * needs the same change, at the same place, in the values list and in the probe's select.
 */
#include "clients/fleet_report_statement.h"

#include <stdexcept>

#include "base/sql_name.h"
#include "base/utf8.h"
#include "base/version.h"
#include "log/activity_log.h"
#include "log/printable_text.h"

namespace cvb {

namespace {

// The columns after the key, in the order of the values below.
constexpr const char* kColumns[] = {
    "data_relato",
    "versao",
    "plataforma",
    "estado_servico_backup",
    "pid_servico_backup",
    "pid_servidor_apl",
    "data_parada_atualizacao",
    "data_reinicio_noturno",
    "tentativas_reinicio_noturno",
    "pid_novo_servidor_apl",
    "solicitacoes_atendidas",
    "data_inicio_servico",
    "ultima_falha",
};

// A table name cannot be escaped as a text value is, so it is checked instead, and a name that
// fails yields no statement.
std::string QuotedTable(const std::string& table) {
  if (!IsPlainTableName(table)) {
    throw std::runtime_error("The report's table name \"" + table + "\" is not a plain table name");
  }
  return "`" + table + "`";
}

std::string Head(const std::string& table) {
  std::string head = "insert into " + QuotedTable(table) + " (entidade_id, nome_servidor";
  for (const char* c : kColumns) head += std::string(", ") + c;
  return head + ") ";
}

// Every column but the key takes the value of the row just offered.
std::string UpdateTail() {
  // Gives "versao = values(versao)" and so on. The update happens only if the table has a unique
  // key that the new row collides with; otherwise each report would add a row.
  std::string tail = " on duplicate key update ";
  bool first = true;
  for (const char* c : kColumns) {
    if (!first) tail += ", ";
    first = false;
    tail += std::string(c) + " = values(" + c + ")";
  }
  return tail;
}

std::string Literal(MySqlConnection& connection, const std::string& text) {
  return "'" + connection.Escape(text) + "'";
}

std::string PidOrNull(std::uint32_t pid) { return pid == 0 ? "null" : std::to_string(pid); }

// A moment `age` before the server's own now, to the second.
std::string ServerTimeAgo(Millis age) {
  // A negative age counts as zero, and division drops the fraction: 90500 ms gives 90 seconds.
  const long long seconds = age.count() < 0 ? 0 : age.count() / 1000;
  return "now() - interval " + std::to_string(seconds) + " second";
}

std::string ServerTimeAgoOrNull(const std::optional<Millis>& age) {
  return age ? ServerTimeAgo(*age) : "null";
}

}  // namespace

std::string FleetFailureText(const std::string& failure, const std::string& central_address) {
  // Masking comes before the cut, so an address lying across the limit is not left half shown; the
  // UTF-8 repair comes before the characters are counted.
  const std::string text = SanitizeUtf8(MaskAddress(PrintableLogText(failure), central_address));
  std::string_view rest = text;
  std::size_t chars = 0;
  std::size_t end = 0;
  // Counts characters but adds up bytes in end: 500 characters of two bytes each keep 1000 bytes.
  while (!rest.empty() && chars < kFleetFailureChars) {
    const std::size_t n = Utf8SequenceLength(rest);
    rest.remove_prefix(n);
    end += n;
    ++chars;
  }
  return text.substr(0, end);
}

std::string BuildFleetReportStatement(MySqlConnection& connection, const std::string& table,
                                      std::int32_t Entidade_ID, const std::string& Entidade_HTTP,
                                      const FleetReport& report,
                                      const std::string& central_address) {
  const std::string failure = FleetFailureText(report.last_failure, central_address);
  std::string values =
      "values (" + std::to_string(Entidade_ID) + ", " + Literal(connection, Entidade_HTTP) +
      ", now(), " + Literal(connection, std::string(ProductVersion())) + ", " +
      Literal(connection, std::string(ProductPlatform())) + ", " +
      Literal(connection, report.backup_state) + ", " + PidOrNull(report.backup_pid) + ", " +
      PidOrNull(report.app_server_pid) + ", " + ServerTimeAgoOrNull(report.since_update_stop) +
      ", " + ServerTimeAgoOrNull(report.since_nightly_restart) + ", ";
  // Without a completed restart both columns are null, so the default of 0 attempts is not
  // reported as a result.
  if (report.since_nightly_restart) {
    values += std::to_string(report.nightly_attempts) + ", " + PidOrNull(report.nightly_new_pid);
  } else {
    values += "null, null";
  }
  values += ", " + std::to_string(report.requests_carried_out) + ", " +
            ServerTimeAgo(report.since_start) + ", " +
            (failure.empty() ? std::string("null") : Literal(connection, failure)) + ")";
  return Head(table) + values + UpdateTail();
}

std::string BuildFleetReportProbe(const std::string& table) {
  // The constants follow the column order, with null only where the real report may also write
  // null.
  return Head(table) +
         "select 0, '', now(), '', '', '', null, null, null, null, null, null, 0, now(), null "
         "from dual where false" +
         UpdateTail();
}

}  // namespace cvb
