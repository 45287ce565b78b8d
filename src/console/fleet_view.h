#pragma once

// What the console asks the central database: the counts at the top of the
// page, a page of the installations under a filter and an order, one
// installation's report, the restart requests, and the filing of one.  Every
// value that reaches a statement is a parsed number, a name from a fixed
// list, or a text escaped by the live connection and quoted.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "clients/mysql_client.h"

namespace cvb::console {

// A request open for longer than two polls of 120 s.
inline constexpr int kOldRequestMinutes = 4;

// The states the counts and the filter share, in the order of the page.
struct StateFilter {
  const char* key;    // in the address: ?estado=<key>
  const char* label;  // on the page
};
const std::vector<StateFilter>& StateFilters();

// A filter, an order and a page of the list, as the address gives them.
struct ListQuery {
  std::string estado;  // one of StateFilters' keys, or empty
  std::optional<std::int32_t> entidade;
  std::string servidor;                     // part of the server name
  std::string versao;                       // beginning of the version
  std::string plataforma;                   // exactly
  std::string servico;                      // executando / parado
  std::optional<int> idade_min, idade_max;  // minutes since the last report
  std::string ordem = "relato";             // entidade servidor versao plataforma servico relato
  bool desc = false;
  int pagina = 1;

  // From the address's parameters; a value that does not parse is left out
  // (and so does not filter).
  static ListQuery From(const std::multimap<std::string, std::string>& params);
  // The parameters again (for the links of the page), with `overrides`.
  std::vector<std::pair<std::string, std::string>> Params() const;
};

// Moments are seconds since 1970 (UTC) as the central server gives them.
struct InstallationRow {
  std::int32_t entidade_id = 0;
  std::string nome_servidor;
  std::int64_t data_relato = 0;
  std::string versao, plataforma, estado_servico_backup;
  std::optional<std::int64_t> data_reinicio_noturno;
  bool falha = false;
  std::int64_t solicitacoes_abertas = 0;
};

struct ListPage {
  std::int64_t now = 0;    // the central server's time of the answer
  std::int64_t total = 0;  // rows under the filter
  std::vector<InstallationRow> rows;
  bool more = false;  // a next page exists
};

struct Counts {
  std::int64_t now = 0;
  std::int64_t all = 0;
  std::map<std::string, std::int64_t> by_state;  // by StateFilters' key
};

// One installation's whole report.
struct InstallationDetail {
  std::int64_t now = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> fields;  // column, text
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> times;  // column, moment
};

struct RequestRow {
  std::int64_t id = 0;
  std::int32_t entidade_id = 0;
  std::string nome_servidor;
  std::int64_t data_solicitacao = 0;
  bool atendida = false;
  std::optional<std::int64_t> data_atendimento;
  std::optional<std::string> operador;
  std::optional<std::int64_t> data_registro;
};

struct RequestPage {
  std::int64_t now = 0;
  std::vector<RequestRow> rows;
  bool more = false;
};

class FleetView {
 public:
  FleetView(int silence_minutes, int page_size)
      : silence_minutes_(silence_minutes), page_size_(page_size) {}

  int silence_minutes() const { return silence_minutes_; }
  int page_size() const { return page_size_; }

  // The statements, for the benchmark's bare queries and the tests.
  std::string CountsSql() const;
  std::string ListSql(MySqlConnection& db, const ListQuery& q) const;
  std::string ListTotalSql(MySqlConnection& db, const ListQuery& q) const;

  Counts ReadCounts(MySqlConnection& db) const;
  ListPage ReadList(MySqlConnection& db, const ListQuery& q) const;
  // None when the installation has no report.
  std::optional<InstallationDetail> ReadDetail(MySqlConnection& db, std::int32_t entidade,
                                               const std::string& servidor) const;
  // The requests, newest first; of one installation when `servidor` is given.
  RequestPage ReadRequests(MySqlConnection& db, int pagina, std::optional<std::int32_t> entidade,
                           const std::optional<std::string>& servidor) const;
  std::optional<RequestRow> ReadRequest(MySqlConnection& db, std::int64_t id) const;
  // Files a restart request for the installation and records its operator, in
  // one transaction; gives the request's id.  Raises when the installation
  // has no report (nothing is filed then).
  std::int64_t FileRequest(MySqlConnection& db, std::int32_t entidade, const std::string& servidor,
                           const std::string& operador) const;

 private:
  std::string Where(MySqlConnection& db, const ListQuery& q) const;
  std::string StateCondition(const std::string& key) const;

  int silence_minutes_;
  int page_size_;
};

}  // namespace cvb::console
