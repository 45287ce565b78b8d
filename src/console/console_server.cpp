/*
 * Serves the operators' web console over HTTP or HTTPS: login, the list of installations, one
 * installation's details, and requests to restart its backup service. A GET page passes through
 * Page, which demands a session and turns exceptions into a failure page; its handler leases a
 * database connection, reads through FleetView and wraps the HTML in Layout. Forms that change
 * something are POSTs carrying the session's token. Sessions, failed logins and idle connections
 * live in memory behind separate mutexes, so a restart logs everybody out. Callers use Bind, then
 * Run, and end Run with Stop from another thread.
 */
#include "console/console_server.h"

#include <httplib.h>
#include <sodium.h>

#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "console/assets.h"
#include "console/fleet_view.h"
#include "console/html.h"
#include "console/operators.h"

namespace cvb::console {

namespace {

using Clock = std::chrono::steady_clock;

// This cookie's value is the key into sessions_; the operator's name and the form token stay on
// the server.
constexpr const char* kSessionCookie = "cvbc_sessao";
// Carries the login form's token, needed because no session exists yet to hold one.
constexpr const char* kLoginCookie = "cvbc_entrada";
// What one page's questions to the central database may take together.
constexpr std::chrono::seconds kPageLimit{20};

// Gives 64 hex characters from 32 random bytes, high half first: the byte 0xAF becomes "af". Hex
// needs no quoting in a cookie or in HTML. Used for session keys, form tokens and login tokens
// alike.
std::string RandomToken() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// The sizes are compared first because sodium_memcmp reads the same length from both sides; its
// time does not depend on where the bytes differ. Two empty strings do not match, otherwise a
// request with neither cookie nor form field would pass the check.
bool SameToken(const std::string& a, const std::string& b) {
  return a.size() == b.size() && !a.empty() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Returns the first cookie with exactly this name, or "" when there is none. For "a=1;
// cvbc_sessao=xyz" the second item loses its leading space, matches "cvbc_sessao=" and yields
// "xyz". Including the "=" in the match keeps a longer name with the same beginning from being
// taken.
std::string Cookie(const httplib::Request& req, const std::string& name) {
  const std::string header = req.get_header_value("Cookie");
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string item = header.substr(pos, end - pos);
    const auto start = item.find_first_not_of(' ');
    if (start != std::string::npos) item = item.substr(start);
    if (item.rfind(name + "=", 0) == 0) return item.substr(name.size() + 1);
    pos = end + 1;
  }
  return "";
}

// Accepts the text only when the whole of it is a number that fits 32 bits. "12" gives 12 and "-5"
// gives -5, while "", "12a", " 12" and "99999999999" give nothing.
std::optional<std::int32_t> ParseEntity(const std::string& text) {
  std::int32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Copies the parameters into a plain multimap for ListQuery::From; repeated names are kept.
std::multimap<std::string, std::string> Params(const httplib::Request& req) {
  return {req.params.begin(), req.params.end()};
}

// The result is not yet escaped for HTML, so callers pass it through Escape before putting it into
// an attribute.
std::string InstallationLink(std::int32_t entidade, const std::string& servidor) {
  return "/instalacao" +
         QueryString({{"entidade", std::to_string(entidade)}, {"servidor", servidor}});
}

// Failed logins of one name or one address.
struct Failures {
  // Keeps growing after a lock runs out; it goes away with a successful login or when the table is
  // cleared. The first failure after a lock therefore locks again, and for longer.
  int count = 0;
  Clock::time_point locked_until{};
};

// What the server remembers of one login. `created` stays fixed and bounds the total life, while
// `last` moves with each accepted request and bounds the idle time. Both use the steady clock, so
// changing the system's time neither ends nor prolongs a session.
struct Session {
  std::string operador;
  std::string csrf;
  Clock::time_point created, last;
};

}  // namespace

// Owns the HTTP server and the state its handlers share. Handlers run on the server's worker
// threads, several at once, so the mutable tables below are touched only under their mutex.
class ConsoleServer::Impl {
 public:
  // Either ends with a server that has its routes and can be bound, or throws.
  Impl(ConsoleSettings settings, std::unique_ptr<MySqlClient> client, ServerOptions options)
      : settings_(std::move(settings)),
        client_(std::move(client)),
        options_(options),
        operators_(settings_.operators_file),
        view_(settings_.silence_minutes, settings_.page_size) {
    // sodium_init returns 1 when the library was already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    if (settings_.Tls()) {
      server_ = std::make_unique<httplib::SSLServer>(settings_.tls_certificate.c_str(),
                                                     settings_.tls_key.c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    // A plain server is valid from the start; the TLS one is not when its certificate or key
    // failed to load, which is why the message names those two files.
    if (!server_->is_valid()) {
      throw std::runtime_error("The TLS certificate " + settings_.tls_certificate + " or key " +
                               settings_.tls_key + " could not be loaded");
    }
    Routes();
  }

  // Returns the port really in use, which matters when the setting is 0 and the system chooses
  // one. A failure leaves `port` at 0 from bind_to_port or at -1 from bind_to_any_port, and one
  // test catches both. Must come before Run, which listens on the socket bound here.
  int Bind() {
    int port = 0;
    if (settings_.listen_port == 0) {
      port = server_->bind_to_any_port(settings_.listen_address);
    } else if (server_->bind_to_port(settings_.listen_address,
                                     static_cast<int>(settings_.listen_port))) {
      port = static_cast<int>(settings_.listen_port);
    }
    if (port <= 0) {
      throw std::runtime_error("Cannot listen on " + settings_.listen_address + " port " +
                               std::to_string(settings_.listen_port));
    }
    return port;
  }
  // A stop that comes before the server runs must still end it: the
  // server's own stop does nothing until it runs.
  void Run() {
    // Run sets its flag and then reads stop_requested_; Stop sets stop_requested_ and then reads
    // run_started_. With that crossed order at least one of them sees the other, so a stop cannot
    // slip between them. Swapping either pair would break this.
    run_started_ = true;
    if (!stop_requested_) server_->listen_after_bind();
    // Releases a Stop that is still waiting when listening was skipped or ended at once, since
    // is_running would then never turn true for it.
    run_done_ = true;
  }
  // May be called before, during or after Run. Before Run it leaves the request for Run to find;
  // once Run has started it waits until the server is listening, or Run is over, so that the stop
  // below takes effect.
  void Stop() {
    stop_requested_ = true;
    if (run_started_) {
      while (!server_->is_running() && !run_done_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    server_->stop();
  }

 private:
  // ---- the central database: a few connections kept open between pages.
  class Lease {
   public:
    // Takes an idle connection if there is one and makes a new one otherwise. The mutex covers
    // only the pool, so a slow connect does not hold up other pages. If anything here throws, the
    // destructor does not run and the connection is closed instead of pooled.
    Lease(Impl& impl) : impl_(impl) {
      {
        std::lock_guard<std::mutex> lock(impl_.pool_mutex_);
        if (!impl_.pool_.empty()) {
          db_ = std::move(impl_.pool_.back());
          impl_.pool_.pop_back();
        }
      }
      if (!db_) db_ = impl_.client_->NewConnection();
      // Runs for reused connections too, so that the limit is set anew for each page.
      db_->StartConversation(kPageLimit);
      // Covers both a new connection and a pooled one that was lost while idle.
      if (!db_->Connected()) db_->Connect(impl_.settings_.database);
    }
    ~Lease() {
      if (!done_) return;  // a page that failed drops its connection
      std::lock_guard<std::mutex> lock(impl_.pool_mutex_);
      // At most four idle connections are kept, though more may be leased at once. A fifth stays
      // in db_ and is closed with it, after the mutex is released.
      if (impl_.pool_.size() < 4) impl_.pool_.push_back(std::move(db_));
    }
    MySqlConnection& operator*() { return *db_; }
    // To be called after the last query. Left out, or skipped by an exception, it costs the next
    // page a new connection, but a half-read conversation never gets back into the pool.
    void Done() { done_ = true; }

   private:
    Impl& impl_;
    std::unique_ptr<MySqlConnection> db_;
    bool done_ = false;
  };

  // ---- sessions and logins
  std::optional<Session> CurrentSession(const httplib::Request& req) {
    // Finds the live session behind the request's cookie, and renews its idle time. The caller
    // gets a copy, so it can build its page without holding session_mutex_ while another request
    // logs the session out.
    const std::string token = Cookie(req, kSessionCookie);
    if (token.empty()) return std::nullopt;
    std::optional<Session> out;
    {
      std::lock_guard<std::mutex> lock(session_mutex_);
      const auto it = sessions_.find(token);
      if (it == sessions_.end()) return std::nullopt;
      const auto now = Clock::now();
      // Either limit ends the session: too long without a request, or too long since login however
      // busy it was. An expired session is erased here, when its cookie is next used.
      if (now - it->second.last > options_.session_idle ||
          now - it->second.created > options_.session_max) {
        sessions_.erase(it);
        return std::nullopt;
      }
      it->second.last = now;
      out = it->second;
    }
    // An operator removed from the file is out at once.
    if (!operators_.Exists(out->operador)) {
      // The operator lookup above runs without the mutex, so the earlier iterator may be stale by
      // now. Erasing by token does nothing if another request already removed the session.
      std::lock_guard<std::mutex> lock(session_mutex_);
      sessions_.erase(token);
      return std::nullopt;
    }
    return out;
  }

  // Shared by the session cookie, the login cookie and the cookie that clears the session, since a
  // browser replaces a cookie only when name and path agree. HttpOnly hides it from scripts and
  // SameSite=Strict keeps it off requests that start at other sites. Secure is added only with
  // TLS, because a browser would not return such a cookie over plain HTTP.
  std::string CookieAttributes() const {
    return std::string("; Path=/; HttpOnly; SameSite=Strict") + (settings_.Tls() ? "; Secure" : "");
  }

  // Whether `key` may try now; when not, how many seconds it waits.
  std::optional<long long> Locked(std::map<std::string, Failures>& table, const std::string& key) {
    // The caller must hold failure_mutex_. An unknown key, or a lock that has run out, means the
    // attempt may go on.
    const auto it = table.find(key);
    if (it == table.end()) return std::nullopt;
    const auto now = Clock::now();
    if (it->second.locked_until > now) {
      // The cast drops the fraction, so one is added: 59.4 s left is reported as 60, and a wait is
      // never shown as 0.
      return std::chrono::duration_cast<std::chrono::seconds>(it->second.locked_until - now)
                 .count() +
             1;
    }
    return std::nullopt;
  }

  // Counts one more failure for `key` and sets its lock once the count reaches lock_after. The
  // caller must hold failure_mutex_.
  void Failed(std::map<std::string, Failures>& table, const std::string& key) {
    Failures& f = table[key];
    ++f.count;
    if (f.count >= options_.lock_after) {
      // The lock doubles with each further failure, up to one hour. With lock_after 5 and lock_for
      // 60 s, the 5th failure locks for 60 s, the 6th for 120 s and the 10th for 1920 s; the 11th
      // would give 3840 s and is cut to 3600. Limiting the doublings to 7 keeps the shift in range
      // however large the count grows.
      const int doublings = std::min(f.count - options_.lock_after, 7);
      const auto lock = std::min<std::chrono::seconds>(options_.lock_for * (1 << doublings),
                                                       std::chrono::hours(1));
      f.locked_until = Clock::now() + lock;
    }
    // Bounded: an attacker's many addresses cannot fill the memory.
    if (table.size() > 10000) table.clear();
  }

  // ---- pages
  std::string Layout(const std::string& title, const std::string& body,
                     const std::optional<Session>& session, bool refresh = false) const {
    // Only the title is escaped here. `body` goes in as it is, so whoever builds it must already
    // have escaped the values from requests and from the database.
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"pt-BR\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
    // Makes the browser reload the page every 20 seconds without a script.
    if (refresh) html += "<meta http-equiv=\"refresh\" content=\"20\">";
    html += "<title>" + Escape(title) +
            " — Console da frota CvBackup</title>"
            "<link rel=\"stylesheet\" href=\"/estatico/console.css\">"
            "<script src=\"/estatico/console.js\" defer></script></head><body>"
            "<header><a class=\"marca\" href=\"/\">Console da frota CvBackup</a>";
    // Without a session, as on the login page, the header has no menu. Logging out is a POST form
    // with the session's token rather than a link, so that following a link cannot end a session.
    if (session) {
      html +=
          "<nav><a href=\"/\">Instalações</a> <a href=\"/solicitacoes\">Solicitações</a>"
          "<form method=\"post\" action=\"/sair\" class=\"sair\">"
          "<input type=\"hidden\" name=\"csrf\" value=\"" +
          Escape(session->csrf) + "\"><span class=\"operador\">" + Escape(session->operador) +
          "</span> <button type=\"submit\">Sair</button></form></nav>";
    }
    html += "</header><main>" + body +
            "</main><footer>Horários no fuso deste navegador (UTC quando os scripts estão "
            "desligados); idades contadas pelo relógio do servidor central.</footer>"
            "</body></html>\n";
    return html;
  }

  void Html(httplib::Response& res, const std::string& html, int status = 200) {
    res.status = status;
    res.set_content(html, "text/html; charset=utf-8");
  }

  // Shows the operator the exception's own text, escaped, under a heading that says what failed.
  // The session is passed on so that the menu stays usable.
  void Failure(httplib::Response& res, const std::optional<Session>& session,
               const std::string& what, const std::exception& e, int status = 503) {
    Html(
        res,
        Layout("Falha",
               "<h1>Falha</h1><p class=\"erro\">" + Escape(what) + ": " + Escape(e.what()) + "</p>",
               session),
        status);
  }

  std::string LoginPage(const std::string& token, const std::string& message) {
    std::string body = "<h1>Entrar</h1>";
    if (!message.empty()) body += "<p class=\"erro\">" + Escape(message) + "</p>";
    body +=
        "<form method=\"post\" action=\"/entrar\" class=\"entrar\">"
        "<input type=\"hidden\" name=\"token\" value=\"" +
        Escape(token) +
        "\"><label>Operador <input name=\"operador\" autocomplete=\"username\" required "
        "maxlength=\"64\"></label><label>Senha <input type=\"password\" name=\"senha\" "
        "autocomplete=\"current-password\" required></label>"
        "<button type=\"submit\">Entrar</button></form>";
    return Layout("Entrar", body, std::nullopt);
  }

  // Puts one new token into both the cookie and the hidden field, and Login later compares the
  // two. Each showing replaces the cookie, so a login form left open in another tab no longer
  // matches and is answered with a fresh form.
  void ShowLogin(httplib::Response& res, const std::string& message, int status = 200) {
    const std::string token = RandomToken();
    res.set_header("Set-Cookie", std::string(kLoginCookie) + "=" + token + CookieAttributes());
    Html(res, LoginPage(token, message), status);
  }

  // The anti-forgery token of a form, checked against the session's.
  bool FormTokenOk(const httplib::Request& req, const Session& session) {
    return SameToken(req.get_param_value("csrf"), session.csrf);
  }

  // Callers return right after this, before the requested action, which is what lets the page say
  // that nothing was done.
  void Forged(httplib::Response& res, const std::optional<Session>& session) {
    Html(res,
         Layout("Formulário recusado",
                "<h1>Formulário recusado</h1><p class=\"erro\">O formulário não traz o código "
                "desta sessão (página antiga ou enviada por outro site). Nada foi feito.</p>",
                session),
         403);
  }

  // Draws one box per state filter, each linking to the list filtered by that state.
  std::string CountsBlock(const Counts& c) const {
    std::string html = "<section class=\"contagens\"><a class=\"contagem\" href=\"/\"><b>" +
                       std::to_string(c.all) + "</b> instalações</a>";
    for (const StateFilter& f : StateFilters()) {
      const auto it = c.by_state.find(f.key);
      // A state with no entry in by_state is shown as 0, so the boxes stay the same from one visit
      // to the next.
      const std::int64_t n = it == c.by_state.end() ? 0 : it->second;
      // A count above zero is highlighted, except for "relatando": 3 installations in another
      // state give the alert style, 300 in "relatando" do not.
      html += std::string("<a class=\"contagem") +
              (n > 0 && std::string(f.key) != "relatando" ? " alerta" : "") + "\" id=\"contagem-" +
              f.key + "\" href=\"/?estado=" + f.key + "\"><b>" + std::to_string(n) + "</b> " +
              Escape(f.label) + "</a>";
    }
    html += "</section><p class=\"limiar\">Silenciosa: sem relato há mais de " +
            std::to_string(view_.silence_minutes()) +
            " min. Solicitação antiga: aberta há mais de " + std::to_string(kOldRequestMinutes) +
            " min (duas consultas de 2 min). Reinício noturno contado desde a meia-noite do "
            "servidor central.</p>";
    return html;
  }

  // Builds the filter form with the current query filled in. It is a GET form, so a filtered list
  // can be bookmarked. The page number is left out on purpose: page 7 of the old filter may not
  // exist under the new one.
  std::string FilterForm(const ListQuery& q) const {
    // `value` may come from the request and is escaped; `name` and `label` are inserted as they
    // are and must stay literals.
    const auto input = [](const char* name, const char* label, const std::string& value,
                          const char* type = "text") {
      return std::string("<label>") + label + " <input type=\"" + type + "\" name=\"" + name +
             "\" value=\"" + Escape(value) + "\"></label>";
    };
    std::string html = "<form method=\"get\" action=\"/\" class=\"filtros\">";
    html += "<label>Situação <select name=\"estado\"><option value=\"\">todas</option>";
    for (const StateFilter& f : StateFilters()) {
      html += std::string("<option value=\"") + f.key + "\"" +
              (q.estado == f.key ? " selected" : "") + ">" + Escape(f.label) + "</option>";
    }
    html += "</select></label>";
    html += input("entidade", "Entidade", q.entidade ? std::to_string(*q.entidade) : "", "number");
    html += input("servidor", "Servidor", q.servidor);
    html += input("versao", "Versão", q.versao);
    html += input("plataforma", "Plataforma", q.plataforma);
    html += "<label>Serviço <select name=\"servico\"><option value=\"\">todos</option>";
    for (const char* s : {"executando", "parado"}) {
      html += std::string("<option value=\"") + s + "\"" + (q.servico == s ? " selected" : "") +
              ">" + s + "</option>";
    }
    html += "</select></label>";
    html += input("idade_min", "Relato há pelo menos (min)",
                  q.idade_min ? std::to_string(*q.idade_min) : "", "number");
    html += input("idade_max", "Relato há no máximo (min)",
                  q.idade_max ? std::to_string(*q.idade_max) : "", "number");
    // The sort order has no visible field, so hidden ones carry it; otherwise filtering would drop
    // the order chosen by clicking a column.
    html += "<input type=\"hidden\" name=\"ordem\" value=\"" + Escape(q.ordem) + "\">";
    if (q.desc) html += "<input type=\"hidden\" name=\"dir\" value=\"desc\">";
    html += "<button type=\"submit\">Filtrar</button> <a href=\"/\">Limpar</a></form>";
    return html;
  }

  std::string ListBlock(const ListQuery& q, const ListPage& page) const {
    // Builds a column heading whose link sorts by that column. With the list sorted by servidor
    // ascending, clicking servidor asks for descending, while clicking versao asks for versao
    // ascending. The arrow shows the present order, not the one the link leads to.
    const auto header = [&](const char* key, const char* label) {
      ListQuery next = q;
      // Another order puts other rows on each page, so the link goes back to the first.
      next.pagina = 1;
      const bool current = q.ordem == key;
      next.ordem = key;
      next.desc = current && !q.desc;
      std::string arrow = current ? (q.desc ? " ▼" : " ▲") : "";
      return std::string("<th><a href=\"/") + Escape(QueryString(next.Params())) + "\">" + label +
             arrow + "</a></th>";
    };
    std::string html = "<p class=\"total\" id=\"total\">" + std::to_string(page.total) +
                       " instalação(ões) neste filtro; página " + std::to_string(q.pagina) +
                       ".</p><table class=\"lista\"><thead><tr>" + header("entidade", "Entidade") +
                       header("servidor", "Servidor") + header("versao", "Versão") +
                       header("plataforma", "Plataforma") + header("servico", "Serviço") +
                       header("relato", "Último relato") +
                       "<th>Reinício noturno</th><th>Falha</th><th>Solicitações abertas</th>"
                       "</tr></thead><tbody>";
    for (const InstallationRow& r : page.rows) {
      // Measured against the time that came with the page's data, not this machine's clock. The
      // comparison is strict: with a limit of 30 minutes, a report 1800 s old is not silent and
      // one 1801 s old is.
      const bool silent = page.now - r.data_relato > view_.silence_minutes() * 60;
      html += std::string("<tr class=\"instalacao") + (silent ? " silenciosa" : "") + "\"><td>" +
              std::to_string(r.entidade_id) + "</td><td><a class=\"servidor\" href=\"" +
              Escape(InstallationLink(r.entidade_id, r.nome_servidor)) + "\">" +
              Escape(r.nome_servidor) + "</a></td><td>" + Escape(r.versao) + "</td><td>" +
              Escape(r.plataforma) + "</td><td class=\"servico-" +
              (r.estado_servico_backup == "executando" ? "ok" : "parado") + "\">" +
              Escape(r.estado_servico_backup) + "</td><td>" + TimeCell(r.data_relato, page.now) +
              "</td><td>" + TimeCell(r.data_reinicio_noturno, page.now) + "</td><td>" +
              (r.falha ? "sim" : "") + "</td><td>" + std::to_string(r.solicitacoes_abertas) +
              "</td></tr>";
    }
    if (page.rows.empty()) html += "<tr><td colspan=\"9\">Nenhuma instalação.</td></tr>";
    html += "</tbody></table><nav class=\"paginas\">";
    if (q.pagina > 1) {
      ListQuery prev = q;
      prev.pagina = q.pagina - 1;
      html +=
          "<a rel=\"prev\" href=\"/" + Escape(QueryString(prev.Params())) + "\">« anterior</a> ";
    }
    // The reader of the page reports whether more rows follow, so the link does not depend on
    // dividing the total by the page size.
    if (page.more) {
      ListQuery next = q;
      next.pagina = q.pagina + 1;
      html += "<a rel=\"next\" href=\"/" + Escape(QueryString(next.Params())) + "\">próxima »</a>";
    }
    return html + "</nav>";
  }

  // Used by the list of all requests, by the page of a single request and by an installation's
  // page. The last one passes false, since its rows would all repeat the same entity and server.
  std::string RequestsTable(const RequestPage& page, bool with_installation) const {
    std::string html = "<table class=\"solicitacoes\"><thead><tr><th>Nº</th>";
    if (with_installation) html += "<th>Entidade</th><th>Servidor</th>";
    html += "<th>Registrada</th><th>Por</th><th>Situação</th></tr></thead><tbody>";
    for (const RequestRow& r : page.rows) {
      html += "<tr class=\"" + std::string(r.atendida ? "atendida" : "aberta") +
              "\"><td><a href=\"/solicitacao?id=" + std::to_string(r.id) + "\">" +
              std::to_string(r.id) + "</a></td>";
      if (with_installation) {
        html += "<td>" + std::to_string(r.entidade_id) + "</td><td><a href=\"" +
                Escape(InstallationLink(r.entidade_id, r.nome_servidor)) + "\">" +
                Escape(r.nome_servidor) + "</a></td>";
      }
      // A request without an operator was not filed through this console, and the cell says so
      // instead of staying blank.
      html += "<td>" + TimeCell(r.data_solicitacao, page.now) + "</td><td>" +
              (r.operador ? Escape(*r.operador) : "<span class=\"nada\">fora do console</span>") +
              "</td><td>" + StateText(r, page.now) + "</td></tr>";
    }
    if (page.rows.empty()) html += "<tr><td colspan=\"6\">Nenhuma solicitação.</td></tr>";
    return html + "</tbody></table>";
  }

  // A served request with no recorded time shows just the word, without "em" and a date.
  static std::string StateText(const RequestRow& r, std::int64_t now) {
    if (!r.atendida) return "<span class=\"estado-aberta\">aberta</span>";
    std::string html = "<span class=\"estado-atendida\">atendida</span>";
    if (r.data_atendimento) html += " em " + TimeCell(r.data_atendimento, now);
    return html;
  }

  // ---- the routes
  void Routes() {
    // Sent with the responses by default. The policy permits scripts and styles only from this
    // server's own addresses, so inline scripts and style attributes in the pages would be ignored
    // by the browser; styling has to go through classes in kConsoleCss. no-store keeps fleet data
    // out of browser caches.
    httplib::Headers headers = {
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
         "form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    };
    // Browsers ignore this header over plain HTTP, so it is sent only with TLS.
    if (settings_.Tls()) {
      headers.emplace("Strict-Transport-Security", "max-age=31536000");
    }
    server_->set_default_headers(headers);
    // These limits keep a slow or idle client from holding a worker thread for long.
    server_->set_read_timeout(10, 0);
    server_->set_write_timeout(10, 0);
    server_->set_keep_alive_timeout(5);
    // 64 KiB (65536 bytes) is ample for the small forms posted here; larger bodies are refused by
    // the library.
    server_->set_payload_max_length(64 * 1024);
    // Page and the POST of /solicitar handle their own exceptions. This one takes what escapes
    // elsewhere, for instance from Login or the session lookup, and answers with a fixed text that
    // reveals no detail.
    server_->set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
          res.status = 500;
          res.set_content("Falha interna do console.", "text/plain; charset=utf-8");
        });

    // The two static files ask for no session, because the login page uses them as well.
    server_->Get("/estatico/console.css", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "max-age=3600");
      res.set_content(kConsoleCss, "text/css; charset=utf-8");
    });
    server_->Get("/estatico/console.js", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "max-age=3600");
      res.set_content(kConsoleJs, "text/javascript; charset=utf-8");
    });

    server_->Get("/entrar", [this](const httplib::Request& req, httplib::Response& res) {
      if (CurrentSession(req)) {
        res.set_redirect("/", 303);
        return;
      }
      ShowLogin(res, "");
    });
    server_->Post("/entrar",
                  [this](const httplib::Request& req, httplib::Response& res) { Login(req, res); });
    // Without a live session it still clears the cookie and goes to the login page, so logging out
    // twice does no harm. With one, the form's token must match before the session is erased.
    server_->Post("/sair", [this](const httplib::Request& req, httplib::Response& res) {
      const auto session = CurrentSession(req);
      if (session) {
        if (!FormTokenOk(req, *session)) return Forged(res, session);
        std::lock_guard<std::mutex> lock(session_mutex_);
        sessions_.erase(Cookie(req, kSessionCookie));
      }
      // An empty value with Max-Age=0 makes the browser drop the cookie; the attributes match
      // those it was set with.
      res.set_header("Set-Cookie",
                     std::string(kSessionCookie) + "=" + CookieAttributes() + "; Max-Age=0");
      res.set_redirect("/entrar", 303);
    });

    // The query is parsed before a connection is leased, and both reads share that one lease and
    // its time limit.
    Page("/", [this](const httplib::Request& req, httplib::Response& res, const Session& s) {
      const ListQuery q = ListQuery::From(Params(req));
      Lease db(*this);
      const Counts counts = view_.ReadCounts(*db);
      const ListPage page = view_.ReadList(*db, q);
      db.Done();
      Html(res,
           Layout("Instalações",
                  "<h1>Instalações</h1>" + CountsBlock(counts) + FilterForm(q) + ListBlock(q, page),
                  s));
    });

    // Shows one installation, named by entity and server together, with the first page of its
    // requests.
    Page("/instalacao", [this](const httplib::Request& req, httplib::Response& res,
                               const Session& s) {
      const auto entidade = ParseEntity(req.get_param_value("entidade"));
      const std::string servidor = req.get_param_value("servidor");
      if (!entidade) return NotFound(res, s);
      Lease db(*this);
      const auto detail = view_.ReadDetail(*db, *entidade, servidor);
      const RequestPage requests = view_.ReadRequests(*db, 1, entidade, servidor);
      // Done comes before the check for a missing installation: finding nothing is a normal
      // answer, and the connection is still good for the next page.
      db.Done();
      if (!detail) return NotFound(res, s);
      std::string body = "<h1>Instalação " + Escape(servidor) + " (entidade " +
                         std::to_string(*entidade) + ")</h1><table class=\"detalhe\">";
      for (const auto& [name, value] : detail->fields) {
        body += "<tr><th>" + Escape(name) + "</th><td>" +
                (value ? Escape(*value) : "<span class=\"nada\">—</span>") + "</td></tr>";
      }
      for (const auto& [name, moment] : detail->times) {
        body +=
            "<tr><th>" + Escape(name) + "</th><td>" + TimeCell(moment, detail->now) + "</td></tr>";
      }
      body +=
          "</table><p><a class=\"botao\" id=\"solicitar\" href=\"/solicitar" +
          Escape(QueryString({{"entidade", std::to_string(*entidade)}, {"servidor", servidor}})) +
          "\">Solicitar reinício do serviço de backup…</a></p><h2>Solicitações</h2>" +
          RequestsTable(requests, false);
      Html(res, Layout("Instalação", body, s));
    });

    // Only asks for confirmation and files nothing, so opening or reloading this address has no
    // effect. The form posts the entity and server back with the session's token.
    Page("/solicitar",
         [this](const httplib::Request& req, httplib::Response& res, const Session& s) {
           const auto entidade = ParseEntity(req.get_param_value("entidade"));
           const std::string servidor = req.get_param_value("servidor");
           // The length is counted in bytes, so an accented letter in UTF-8 uses two of the 120.
           // The POST repeats this check, since its fields need not come from this form.
           if (!entidade || servidor.empty() || servidor.size() > 120) return NotFound(res, s);
           const std::string body =
               "<h1>Confirmar a solicitação</h1><p>Reiniciar o serviço de backup da instalação <b "
               "class=\"servidor\">" +
               Escape(servidor) + "</b> (entidade " + std::to_string(*entidade) +
               ")? A instalação o reinicia na próxima consulta (a cada 2 min), quando nenhuma "
               "tarefa de backup estiver em andamento.</p>"
               "<form method=\"post\" action=\"/solicitar\"><input type=\"hidden\" name=\"csrf\" "
               "value=\"" +
               Escape(s.csrf) + "\"><input type=\"hidden\" name=\"entidade\" value=\"" +
               std::to_string(*entidade) + "\"><input type=\"hidden\" name=\"servidor\" value=\"" +
               Escape(servidor) +
               "\"><button type=\"submit\" id=\"confirmar\">Confirmar o reinício</button> <a "
               "href=\"" +
               Escape(InstallationLink(*entidade, servidor)) + "\">Cancelar</a></form>";
           Html(res, Layout("Confirmar", body, s));
         });

    // Files the restart request. Page registers only GET routes, so the session check and the
    // exception handling are repeated here, and the token is checked before the other fields are
    // read.
    server_->Post("/solicitar", [this](const httplib::Request& req, httplib::Response& res) {
      const auto session = CurrentSession(req);
      if (!session) return NeedLogin(res);
      if (!FormTokenOk(req, *session)) return Forged(res, session);
      const auto entidade = ParseEntity(req.get_param_value("entidade"));
      const std::string servidor = req.get_param_value("servidor");
      if (!entidade || servidor.empty() || servidor.size() > 120) return NotFound(res, *session);
      try {
        Lease db(*this);
        // The operator's name comes from the session, not from the form, so a request is recorded
        // under the login that sent it.
        const std::int64_t id = view_.FileRequest(*db, *entidade, servidor, session->operador);
        db.Done();
        // The 303 makes the browser fetch the new request's page with GET, so reloading it does
        // not file a second request.
        res.set_redirect("/solicitacao?id=" + std::to_string(id), 303);
      } catch (const std::exception& e) {
        Failure(res, session, "A solicitação não foi registrada", e);
      }
    });

    Page("/solicitacao",
         [this](const httplib::Request& req, httplib::Response& res, const Session& s) {
           std::int64_t id = 0;
           const std::string text = req.get_param_value("id");
           const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
           // The whole text must be a number, as in ParseEntity, but in 64 bits.
           if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
             return NotFound(res, s);
           }
           Lease db(*this);
           const auto request = view_.ReadRequest(*db, id);
           // ReadRequest gives no time of its own, so the database is asked for it; ages are then
           // counted by the central server's clock, as the footer promises.
           std::int64_t now = 0;
           (*db).QueryRows("SELECT UNIX_TIMESTAMP()",
                           [&](const MySqlRow& row) { now = row[0] ? std::stoll(*row[0]) : 0; });
           db.Done();
           if (!request) return NotFound(res, s);
           // Wraps the single request in a page of one row so that RequestsTable can draw it.
           RequestPage page;
           page.now = now;
           page.rows.push_back(*request);
           std::string body =
               "<h1>Solicitação " + std::to_string(id) + "</h1>" + RequestsTable(page, true);
           if (!request->atendida) {
             body +=
                 "<p class=\"aguarde\">Aberta: a instalação a atende na próxima consulta (a cada 2 "
                 "min). Esta página se atualiza sozinha.</p>";
           }
           // The page reloads itself while the request is open and stops once it has been served.
           Html(res, Layout("Solicitação", body, s, !request->atendida));
         });

    Page("/solicitacoes",
         [this](const httplib::Request& req, httplib::Response& res, const Session& s) {
           int pagina = 1;
           const std::string text = req.get_param_value("pagina");
           // The result is ignored on purpose, as a bad page number falls back instead of failing.
           // "abc" or a number too large for an int leaves 1, "7x" gives 7, and the clamp turns -3
           // into 1 and 5000000 into 1000000.
           std::from_chars(text.data(), text.data() + text.size(), pagina);
           pagina = std::clamp(pagina, 1, 1000000);
           Lease db(*this);
           const RequestPage page = view_.ReadRequests(*db, pagina, std::nullopt, std::nullopt);
           db.Done();
           std::string body = "<h1>Solicitações de reinício</h1>" + RequestsTable(page, true) +
                              "<nav class=\"paginas\">";
           if (pagina > 1) {
             body += "<a rel=\"prev\" href=\"/solicitacoes?pagina=" + std::to_string(pagina - 1) +
                     "\">« anteriores</a> ";
           }
           if (page.more) {
             body += "<a rel=\"next\" href=\"/solicitacoes?pagina=" + std::to_string(pagina + 1) +
                     "\">mais antigas »</a>";
           }
           Html(res, Layout("Solicitações", body + "</nav>", s));
         });
  }

  using PageHandler =
      std::function<void(const httplib::Request&, httplib::Response&, const Session&)>;

  // A page for operators: the login page for anyone else; a failure of the
  // central database is the page's message.
  void Page(const std::string& path, PageHandler handler) {
    // The handler is copied into the route, because it runs long after Page has returned.
    server_->Get(path, [this, handler](const httplib::Request& req, httplib::Response& res) {
      const auto session = CurrentSession(req);
      if (!session) return NeedLogin(res);
      try {
        handler(req, res, *session);
      } catch (const std::exception& e) {
        Failure(res, session, "O banco central não respondeu", e);
      }
    });
  }

  // Answering with 303 makes the browser ask for the login page with GET even after a POST, so the
  // posted form is not sent again.
  void NeedLogin(httplib::Response& res) { res.set_redirect("/entrar", 303); }

  void NotFound(httplib::Response& res, const Session& s) {
    Html(res, Layout("Não encontrada", "<h1>Não encontrada</h1>", s), 404);
  }

  // Checks in order the form's token, the locks, and then the name and password. A refused token
  // or a running lock returns before Failed is reached, so neither adds to the counts nor extends
  // a lock.
  void Login(const httplib::Request& req, httplib::Response& res) {
    // The login form's own anti-forgery token: the cookie the login page set.
    if (!SameToken(req.get_param_value("token"), Cookie(req, kLoginCookie))) {
      return ShowLogin(res, "Formulário de entrada recusado (expirado ou de outro site).", 403);
    }
    const std::string name = req.get_param_value("operador");
    std::string password = req.get_param_value("senha");
    const std::string address = req.remote_addr;
    {
      std::lock_guard<std::mutex> lock(failure_mutex_);
      // The name's lock is looked up first and the address's only if the name is free, so the
      // message gives the wait of the first one found.
      auto wait = Locked(by_name_, name);
      if (!wait) wait = Locked(by_address_, address);
      if (wait) {
        return ShowLogin(
            res, "Muitas tentativas sem sucesso: tente de novo em " + std::to_string(*wait) + " s.",
            429);
      }
    }
    // The cheap checks come first and spare Verify a malformed name or an overlong password. No
    // mutex is held here, so a slow verification does not block other logins.
    const bool ok = ValidOperatorName(name) && password.size() <= kMaxPasswordLength &&
                    operators_.Verify(name, password);
    // Overwrites this copy of the password before either outcome is handled.
    sodium_memzero(password.data(), password.size());
    if (!ok) {
      {
        std::lock_guard<std::mutex> lock(failure_mutex_);
        Failed(by_name_, name);
        Failed(by_address_, address);
      }
      // The delay comes after the mutex is released and holds up only this request's thread. The
      // message is the same for an unknown operator and a wrong password, so it does not tell
      // which names exist.
      std::this_thread::sleep_for(options_.failed_login_delay);
      return ShowLogin(res, "Operador ou senha incorretos.", 401);
    }
    {
      std::lock_guard<std::mutex> lock(failure_mutex_);
      // A successful login forgets the failures of both the name and the address, so the next
      // mistake counts from one again.
      by_name_.erase(name);
      by_address_.erase(address);
    }
    const std::string token = RandomToken();
    {
      std::lock_guard<std::mutex> lock(session_mutex_);
      const auto now = Clock::now();
      // Sessions that ran out go at each login.
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (now - it->second.last > options_.session_idle ||
            now - it->second.created > options_.session_max) {
          it = sessions_.erase(it);
        } else {
          ++it;
        }
      }
      // The form token is drawn separately from the session key, so the HTML that carries it does
      // not disclose the cookie's value.
      sessions_[token] = Session{name, RandomToken(), now, now};
    }
    res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + token + CookieAttributes());
    res.set_redirect("/", 303);
  }

  // The order of these members matters. operators_ and view_ are built from settings_, which must
  // come before them, and pool_ comes after client_ so that the connections are destroyed before
  // the client that made them.
  ConsoleSettings settings_;
  std::unique_ptr<MySqlClient> client_;
  ServerOptions options_;
  Operators operators_;
  FleetView view_;
  std::unique_ptr<httplib::Server> server_;

  // Shared between the thread in Run and the one calling Stop; their default sequential ordering
  // is what the handshake between the two relies on.
  std::atomic<bool> run_started_{false}, run_done_{false}, stop_requested_{false};
  // Each mutex guards the members declared right after it. No code here holds two of them at once,
  // so there is no locking order to respect; keep it that way when adding to them.
  std::mutex pool_mutex_;
  // Idle connections only; a leased one belongs to its Lease until it is put back.
  std::vector<std::unique_ptr<MySqlConnection>> pool_;
  std::mutex session_mutex_;
  std::map<std::string, Session> sessions_;
  std::mutex failure_mutex_;
  // One attempt counts in both tables, so guessing is slowed both for one name tried from many
  // addresses and for one address trying many names.
  std::map<std::string, Failures> by_name_, by_address_;
};

// Exceptions from Impl's constructor reach the caller, so a bad certificate or key shows up here
// and not at Bind.
ConsoleServer::ConsoleServer(ConsoleSettings settings, std::unique_ptr<MySqlClient> client,
                             ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(client), options)) {}
// Defaulted here rather than in the class because destroying the pointer needs the complete Impl.
ConsoleServer::~ConsoleServer() = default;
int ConsoleServer::Bind() { return impl_->Bind(); }
// Blocks the calling thread until the server stops.
void ConsoleServer::Run() { impl_->Run(); }
void ConsoleServer::Stop() { impl_->Stop(); }

}  // namespace cvb::console
