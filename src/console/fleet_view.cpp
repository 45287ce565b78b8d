/*
 * Builds the SQL behind the console's fleet pages and turns the rows into plain structs.
 * ListQuery::From reduces request parameters to accepted values, Where and OrderColumn turn these
 * into SQL, and the Read methods run it on the connection the caller passes in. The state keys tie
 * the parts together: the same key selects the list filter, the SQL condition and the count.
 * Results are read by column position, so a SELECT and its reader must change together.
 * FileRequest is the one method that writes, and it does so in a transaction.
 */
#include "console/fleet_view.h"

#include <charconv>
#include <stdexcept>

#include "base/utf8.h"

namespace cvb::console {

namespace {

constexpr const char* kStatus = "bkp_status_instalacao";
constexpr const char* kRequests = "bkp_solicita_reinicializacao";
// Holds who filed a request and when; joined to the requests by id_solicitacao.
constexpr const char* kFiled = "bkp_console_solicitacao";

// Accepts a text only if it is a number from end to end and fits T. For a 32-bit T, "12a", "" and
// "3000000000" all give nullopt.
template <class T>
std::optional<T> ParseNumber(const std::string& text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// NULL and text that is not a whole number both become 0; use it only where 0 is an acceptable
// reading of a missing value.
std::int64_t Int(const std::optional<std::string>& v) {
  if (!v) return 0;
  return ParseNumber<std::int64_t>(*v).value_or(0);
}

std::optional<std::int64_t> Moment(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  // UNIX_TIMESTAMP gives a decimal for a DATETIME with fractions; the seconds count.
  const std::string whole = v->substr(0, v->find('.'));
  return ParseNumber<std::int64_t>(whole);
}

std::string Text(const std::optional<std::string>& v) { return v ? *v : std::string(); }

// A text as a quoted literal, escaped by the connection.
std::string Literal(MySqlConnection& db, const std::string& text) {
  return "'" + db.Escape(text) + "'";
}

// A LIKE pattern that matches `text` literally, with `%` around as asked.
std::string LikeLiteral(MySqlConnection& db, const std::string& text, bool contains) {
  // The wildcards are escaped first and the finished pattern is then quoted as a literal, since
  // LIKE and the string literal each have their own escaping. The text 50%_a becomes 50\%\_a
  // before Literal sees it, and the % added around it stays a wildcard.
  std::string pattern;
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return Literal(db, (contains ? "%" : "") + pattern + "%");
}

// The result goes into ORDER BY unquoted, so it must come from this fixed list and never from the
// request. An unlisted key, "relato" included, sorts by the report's time.
const char* OrderColumn(const std::string& key) {
  if (key == "entidade") return "entidade_id";
  if (key == "servidor") return "nome_servidor";
  if (key == "versao") return "versao";
  if (key == "plataforma") return "plataforma";
  if (key == "servico") return "estado_servico_backup";
  return "data_relato";
}

// A missing parameter and an empty one look the same to the caller.
std::string First(const std::multimap<std::string, std::string>& params, const std::string& key) {
  const auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

}  // namespace

// The order matters: CountsSql emits one column per entry and ReadCounts reads them back by the
// same index. A new key also needs its branch in StateCondition, or it would match every
// installation.
const std::vector<StateFilter>& StateFilters() {
  static const std::vector<StateFilter> filters = {
      {"relatando", "Relatando"},
      {"silenciosas", "Silenciosas"},
      {"parado", "Serviço de backup parado"},
      {"sem_reinicio", "Sem reinício noturno desde a última meia-noite"},
      {"falha", "Com falha relatada"},
      {"solicitacao_antiga", "Solicitação aberta há mais de duas consultas"},
  };
  return filters;
}

// Never refuses a request: a value that is unknown, malformed or out of range is dropped and the
// field keeps its default.
ListQuery ListQuery::From(const std::multimap<std::string, std::string>& params) {
  ListQuery q;
  const std::string estado = First(params, "estado");
  for (const StateFilter& f : StateFilters()) {
    if (estado == f.key) q.estado = estado;
  }
  q.entidade = ParseNumber<std::int32_t>(First(params, "entidade"));
  // Texts: well-formed UTF-8 of a sensible length, or nothing.
  const auto text = [&](const char* key, std::size_t max) {
    std::string v = First(params, key);
    // The limit is in bytes, and a text over it is dropped whole, not cut, as cutting could split
    // a character.
    if (v.size() > max || !IsValidUtf8(v)) return std::string();
    return v;
  };
  q.servidor = text("servidor", 120);
  q.versao = text("versao", 64);
  q.plataforma = text("plataforma", 32);
  const std::string servico = First(params, "servico");
  if (servico == "executando" || servico == "parado") q.servico = servico;
  const auto minutes = [&](const char* key) -> std::optional<int> {
    auto v = ParseNumber<int>(First(params, key));
    // Zero is a valid age; only negative numbers are dropped.
    if (v && *v >= 0) return v;
    return std::nullopt;
  };
  q.idade_min = minutes("idade_min");
  q.idade_max = minutes("idade_max");
  const std::string ordem = First(params, "ordem");
  for (const char* key : {"entidade", "servidor", "versao", "plataforma", "servico", "relato"}) {
    if (ordem == key) q.ordem = ordem;
  }
  q.desc = First(params, "dir") == "desc";
  const auto pagina = ParseNumber<int>(First(params, "pagina"));
  // Page numbers start at 1, which keeps the OFFSET computed from them from going negative.
  if (pagina && *pagina >= 1 && *pagina <= 1000000) q.pagina = *pagina;
  return q;
}

// The counterpart of From: it writes the names that From reads, leaving out unset filters, the
// "relato" order, the ascending direction and page 1.
std::vector<std::pair<std::string, std::string>> ListQuery::Params() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!estado.empty()) out.emplace_back("estado", estado);
  if (entidade) out.emplace_back("entidade", std::to_string(*entidade));
  if (!servidor.empty()) out.emplace_back("servidor", servidor);
  if (!versao.empty()) out.emplace_back("versao", versao);
  if (!plataforma.empty()) out.emplace_back("plataforma", plataforma);
  if (!servico.empty()) out.emplace_back("servico", servico);
  if (idade_min) out.emplace_back("idade_min", std::to_string(*idade_min));
  if (idade_max) out.emplace_back("idade_max", std::to_string(*idade_max));
  if (ordem != "relato") out.emplace_back("ordem", ordem);
  if (desc) out.emplace_back("dir", "desc");
  if (pagina != 1) out.emplace_back("pagina", std::to_string(pagina));
  return out;
}

// Gives a boolean SQL expression that serves both as a WHERE condition and as the argument of SUM
// in CountsSql. The column names carry no table alias, because the queries using it differ in
// whether they give the table one.
std::string FleetView::StateCondition(const std::string& key) const {
  const std::string silence = "NOW() - INTERVAL " + std::to_string(silence_minutes_) + " MINUTE";
  // This and the next condition split at the same instant: with 10 minutes at 12:00:00, a report
  // of 11:50:00 is still reporting and one of 11:49:59 is silent.
  if (key == "relatando") return "data_relato >= " + silence;
  if (key == "silenciosas") return "data_relato < " + silence;
  if (key == "parado") return "estado_servico_backup <> 'executando'";
  if (key == "sem_reinicio") {
    // CURDATE() compares as today's midnight. The NULL test is needed because a comparison with
    // NULL is not true, and an installation that never restarted would drop out.
    return "(data_reinicio_noturno IS NULL OR data_reinicio_noturno < CURDATE())";
  }
  if (key == "falha") return "(ultima_falha IS NOT NULL AND ultima_falha <> '')";
  if (key == "solicitacao_antiga") {
    // Matches on the pair of columns, since a server name alone does not identify an installation.
    return std::string("(entidade_id, nome_servidor) IN (SELECT entidade_id, nome_servidor FROM ") +
           kRequests + " WHERE solicitacao_atendida = 0 AND data_solicitacao < NOW() - INTERVAL " +
           std::to_string(kOldRequestMinutes) + " MINUTE)";
  }
  // An empty key lands here, so Where always has a first condition and can append the others with
  // AND.
  return "TRUE";
}

std::string FleetView::Where(MySqlConnection& db, const ListQuery& q) const {
  std::string where = " WHERE " + StateCondition(q.estado);
  if (q.entidade) where += " AND entidade_id = " + std::to_string(*q.entidade);
  if (!q.servidor.empty()) where += " AND nome_servidor LIKE " + LikeLiteral(db, q.servidor, true);
  if (!q.versao.empty()) where += " AND versao LIKE " + LikeLiteral(db, q.versao, false);
  if (!q.plataforma.empty()) where += " AND plataforma = " + Literal(db, q.plataforma);
  if (q.servico == "executando") where += " AND estado_servico_backup = 'executando'";
  if (q.servico == "parado") where += " AND estado_servico_backup <> 'executando'";
  // A minimum age is an upper bound on the report's time, and a maximum age a lower one. At 12:00,
  // idade_min 60 with idade_max 120 selects reports from 10:00 to 11:00, both ends included.
  if (q.idade_min) {
    where += " AND data_relato <= NOW() - INTERVAL " + std::to_string(*q.idade_min) + " MINUTE";
  }
  if (q.idade_max) {
    where += " AND data_relato >= NOW() - INTERVAL " + std::to_string(*q.idade_max) + " MINUTE";
  }
  return where;
}

// Each condition is 1 or 0 per row, so its SUM counts the matches. SUM over an empty table is
// NULL, hence the COALESCE. One installation can count in several states, so the sums need not add
// up to the total.
std::string FleetView::CountsSql() const {
  std::string sql = "SELECT UNIX_TIMESTAMP(), COUNT(*)";
  for (const StateFilter& f : StateFilters()) {
    sql += ", COALESCE(SUM(" + StateCondition(f.key) + "), 0)";
  }
  return sql + " FROM " + kStatus;
}

std::string FleetView::ListSql(MySqlConnection& db, const ListQuery& q) const {
  // Applied to all three sort columns. The two identifying columns break ties, so rows with equal
  // sort values keep a fixed order from page to page.
  const char* dir = q.desc ? " DESC" : "";
  // Widened before multiplying so that the product is not computed in int. Page 3 with 50 rows a
  // page gives OFFSET 100 and LIMIT 51; the extra row only tells whether another page follows.
  const long long offset = static_cast<long long>(q.pagina - 1) * page_size_;
  return std::string(
             "SELECT entidade_id, nome_servidor, UNIX_TIMESTAMP(data_relato), versao, plataforma, "
             "estado_servico_backup, UNIX_TIMESTAMP(data_reinicio_noturno), "
             "ultima_falha IS NOT NULL AND ultima_falha <> '', "
             "(SELECT COUNT(*) FROM ") +
         kRequests +
         " r WHERE r.entidade_id = s.entidade_id AND r.nome_servidor = s.nome_servidor "
         "AND r.solicitacao_atendida = 0) FROM " +
         kStatus + " s" + Where(db, q) + " ORDER BY " + OrderColumn(q.ordem) + dir +
         ", entidade_id" + dir + ", nome_servidor" + dir + " LIMIT " +
         std::to_string(page_size_ + 1) + " OFFSET " + std::to_string(offset);
}

// Shares Where with ListSql so that the total counts what the list shows. Being an aggregate, it
// returns a row even when nothing matches, so the time is available for an empty list too.
std::string FleetView::ListTotalSql(MySqlConnection& db, const ListQuery& q) const {
  return std::string("SELECT UNIX_TIMESTAMP(), COUNT(*) FROM ") + kStatus + Where(db, q);
}

Counts FleetView::ReadCounts(MySqlConnection& db) const {
  Counts c;
  db.QueryRows(CountsSql(), [&](const MySqlRow& row) {
    c.now = Int(row[0]);
    c.all = Int(row[1]);
    // The first two columns are the time and the total; the states start at column 2.
    for (std::size_t i = 0; i < StateFilters().size(); ++i) {
      c.by_state[StateFilters()[i].key] = Int(row[2 + i]);
    }
  });
  return c;
}

// Runs two separate queries, so a report arriving between them can make the total and the rows
// differ slightly.
ListPage FleetView::ReadList(MySqlConnection& db, const ListQuery& q) const {
  ListPage page;
  db.QueryRows(ListTotalSql(db, q), [&](const MySqlRow& row) {
    page.now = Int(row[0]);
    page.total = Int(row[1]);
  });
  db.QueryRows(ListSql(db, q), [&](const MySqlRow& row) {
    // The row past the page size is not stored; it only sets `more`.
    if (page.rows.size() == static_cast<std::size_t>(page_size_)) {
      page.more = true;
      return;
    }
    InstallationRow r;
    r.entidade_id = static_cast<std::int32_t>(Int(row[0]));
    r.nome_servidor = Text(row[1]);
    r.data_relato = Moment(row[2]).value_or(0);
    r.versao = Text(row[3]);
    r.plataforma = Text(row[4]);
    r.estado_servico_backup = Text(row[5]);
    // Stays empty for NULL, unlike data_relato above, where a missing time becomes 0.
    r.data_reinicio_noturno = Moment(row[6]);
    r.falha = Int(row[7]) != 0;
    r.solicitacoes_abertas = Int(row[8]);
    page.rows.push_back(std::move(r));
  });
  return page;
}

std::optional<InstallationDetail> FleetView::ReadDetail(MySqlConnection& db, std::int32_t entidade,
                                                        const std::string& servidor) const {
  // These two arrays drive both the SELECT and the reading of its row, so a column added to one of
  // them is fetched and returned without another change.
  static const char* texts[] = {"entidade_id",
                                "nome_servidor",
                                "versao",
                                "plataforma",
                                "estado_servico_backup",
                                "pid_servico_backup",
                                "pid_servidor_apl",
                                "tentativas_reinicio_noturno",
                                "pid_novo_servidor_apl",
                                "solicitacoes_atendidas",
                                "ultima_falha"};
  static const char* moments[] = {"data_relato", "data_parada_atualizacao", "data_reinicio_noturno",
                                  "data_inicio_servico"};
  std::string sql = "SELECT UNIX_TIMESTAMP()";
  for (const char* t : texts) sql += std::string(", ") + t;
  for (const char* m : moments) sql += std::string(", UNIX_TIMESTAMP(") + m + ")";
  sql += std::string(" FROM ") + kStatus + " WHERE entidade_id = " + std::to_string(entidade) +
         " AND nome_servidor = " + Literal(db, servidor);
  std::optional<InstallationDetail> out;
  db.QueryRows(sql, [&](const MySqlRow& row) {
    InstallationDetail d;
    d.now = Int(row[0]);
    // Column 0 is the database's time; the index then runs through the texts and on into the
    // moments, in the order the SELECT listed them.
    std::size_t i = 1;
    // Passed on as optional text, so NULL remains distinct from an empty value.
    for (const char* t : texts) d.fields.emplace_back(t, row[i++]);
    for (const char* m : moments) d.times.emplace_back(m, Moment(row[i++]));
    out = std::move(d);
  });
  return out;
}

namespace {

// Shared by ReadRequests and ReadRequest, whose rows both go through ReadRequestRow. The LEFT JOIN
// keeps requests that have no record in the console's table; their last three columns are NULL.
std::string RequestColumns() {
  return std::string(
             "SELECT UNIX_TIMESTAMP(), r.id, r.entidade_id, r.nome_servidor, "
             "UNIX_TIMESTAMP(r.data_solicitacao), r.solicitacao_atendida, "
             "UNIX_TIMESTAMP(c.data_atendimento), c.operador, UNIX_TIMESTAMP(c.data_registro) "
             "FROM ") +
         kRequests + " r LEFT JOIN " + kFiled + " c ON c.id_solicitacao = r.id";
}

// Skips column 0, the database's time, which ReadRequests takes itself.
RequestRow ReadRequestRow(const MySqlRow& row) {
  RequestRow r;
  r.id = Int(row[1]);
  r.entidade_id = static_cast<std::int32_t>(Int(row[2]));
  r.nome_servidor = Text(row[3]);
  r.data_solicitacao = Moment(row[4]).value_or(0);
  r.atendida = Int(row[5]) != 0;
  r.data_atendimento = Moment(row[6]);
  r.operador = row[7];
  r.data_registro = Moment(row[8]);
  return r;
}

}  // namespace

RequestPage FleetView::ReadRequests(MySqlConnection& db, int pagina,
                                    std::optional<std::int32_t> entidade,
                                    const std::optional<std::string>& servidor) const {
  std::string sql = RequestColumns();
  // The server name narrows the list only together with an entity; on its own it is ignored.
  if (entidade) {
    sql += " WHERE r.entidade_id = " + std::to_string(*entidade);
    if (servidor) sql += " AND r.nome_servidor = " + Literal(db, *servidor);
  }
  const long long offset = static_cast<long long>(pagina - 1) * page_size_;
  // The highest id comes first, and one row beyond the page is fetched, as in the installation
  // list.
  sql += " ORDER BY r.id DESC LIMIT " + std::to_string(page_size_ + 1) + " OFFSET " +
         std::to_string(offset);
  RequestPage page;
  const std::size_t rows = db.QueryRows(sql, [&](const MySqlRow& row) {
    page.now = Int(row[0]);
    if (page.rows.size() == static_cast<std::size_t>(page_size_)) {
      page.more = true;
      return;
    }
    page.rows.push_back(ReadRequestRow(row));
  });
  // The time comes as a column of each row, so a page without rows, such as one past the end, has
  // to ask for it separately.
  if (rows == 0) {
    db.QueryRows("SELECT UNIX_TIMESTAMP()", [&](const MySqlRow& row) { page.now = Int(row[0]); });
  }
  return page;
}

std::optional<RequestRow> FleetView::ReadRequest(MySqlConnection& db, std::int64_t id) const {
  std::optional<RequestRow> out;
  db.QueryRows(RequestColumns() + " WHERE r.id = " + std::to_string(id),
               [&](const MySqlRow& row) { out = ReadRequestRow(row); });
  return out;
}

// Records a request together with the operator who made it and returns its id. Both inserts take
// effect or neither does.
std::int64_t FleetView::FileRequest(MySqlConnection& db, std::int32_t entidade,
                                    const std::string& servidor,
                                    const std::string& operador) const {
  const std::string key =
      "entidade_id = " + std::to_string(entidade) + " AND nome_servidor = " + Literal(db, servidor);
  // Done before the transaction starts, so this refusal has nothing to roll back.
  if (db.QueryRowCount(std::string("SELECT 1 FROM ") + kStatus + " WHERE " + key) == 0) {
    throw std::runtime_error("A instalação não tem relato: nenhuma solicitação foi registrada.");
  }
  db.Execute("START TRANSACTION");
  try {
    db.Execute(std::string("INSERT INTO ") + kRequests + " (entidade_id, nome_servidor) VALUES (" +
               std::to_string(entidade) + ", " + Literal(db, servidor) + ")");
    std::int64_t id = 0;
    // LAST_INSERT_ID() belongs to the connection, so other clients' inserts do not affect it. It
    // must be read on this connection and before the next INSERT, which could replace it.
    db.QueryRows("SELECT LAST_INSERT_ID()", [&](const MySqlRow& row) { id = Int(row[0]); });
    db.Execute(std::string("INSERT INTO ") + kFiled +
               " (id_solicitacao, operador, data_registro) VALUES (" + std::to_string(id) + ", " +
               Literal(db, operador) + ", NOW())");
    db.Execute("COMMIT");
    return id;
  } catch (...) {
    try {
      // A failing ROLLBACK is swallowed so that the caller gets the error that caused it: once the
      // inner handler is left, the `throw` below rethrows the outer exception.
      db.Execute("ROLLBACK");
    } catch (...) {  // the link is gone: the server rolls back itself
    }
    throw;
  }
}

}  // namespace cvb::console
