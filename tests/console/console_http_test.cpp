// The console over HTTP against the MariaDB test server, through its own
// account: logins, forged forms, the counts and every filter, paging and
// order, hostile texts, and a request filed and then carried out by the
// service's own poll.

#include <gtest/gtest.h>

#include <set>

#include "console/console_fixture.h"
#include "console/html.h"

namespace cvb::console::test {
namespace {

class ConsoleHttpTest : public ConsoleFixture {};

// The server names of the list's rows, in their order.
std::vector<std::string> Servers(const std::string& html) {
  // Finds each row's link by its opening markup, skips to the end of that tag and takes what
  // stands before the closing one. The names are left as the page has them, entities included, so
  // compare only names without special characters.
  std::vector<std::string> out;
  const std::string mark = "<a class=\"servidor\" href=\"";
  for (auto at = html.find(mark); at != std::string::npos; at = html.find(mark, at + 1)) {
    const auto start = html.find('>', at + mark.size()) + 1;
    out.push_back(html.substr(start, html.find("</a>", start) - start));
  }
  return out;
}

// The number shown in the link for `key`: for "parado" it is what stands between the <b> after
// href="/?estado=parado" and the next '<'. A page without that link gives "missing", which no
// expected count can equal.
std::string CountOf(const std::string& html, const std::string& key) {
  const std::string mark = "id=\"contagem-" + key + "\" href=\"/?estado=" + key + "\"><b>";
  const auto at = html.find(mark);
  if (at == std::string::npos) return "missing";
  const auto start = at + mark.size();
  return html.substr(start, html.find('<', start) - start);
}

TEST_F(ConsoleHttpTest, OnlyALoggedInOperatorSeesThePages) {
  // The default report is entity 1, "srv", the installation the paths below ask for, so a redirect
  // cannot come from a missing row.
  AddReport({});
  for (const char* path : {"/", "/instalacao?entidade=1&servidor=srv", "/solicitacoes",
                           "/solicitar?entidade=1&servidor=srv", "/solicitacao?id=1"}) {
    const Answer a = Get(path);
    EXPECT_EQ(a.status, 303) << path;
    EXPECT_EQ(a.location, "/entrar") << path;
  }
  Answer answer;
  // A wrong password and an unknown name are both answered with 401, and neither gives a session.
  EXPECT_EQ(Login(kOperator, "senha-errada-999", &answer), "");
  EXPECT_EQ(answer.status, 401);
  EXPECT_NE(answer.body.find("Operador ou senha incorretos."), std::string::npos);
  EXPECT_EQ(Login("ninguem", kPassword, &answer), "");
  EXPECT_EQ(answer.status, 401);

  const std::string session = Login(kOperator, kPassword, &answer);
  ASSERT_NE(session, "");
  // The session cookie cannot be read by scripts and is not sent by other sites.
  EXPECT_NE(answer.set_cookie.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(answer.set_cookie.find("; SameSite=Strict"), std::string::npos);
  EXPECT_EQ(answer.set_cookie.find("Secure"), std::string::npos);  // no TLS here
  const Answer page = Get("/", session);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(Servers(page.body), std::vector<std::string>{"srv"});

  // A made-up session is nobody's; a logout ends the session.
  EXPECT_EQ(Get("/", "cvbc_sessao=" + std::string(64, 'a')).status, 303);
  // A logout needs the token from a page of the same session. After it the same cookie, still sent
  // by the client, leads back to the login.
  EXPECT_EQ(Post("/sair", {{"csrf", Csrf(page.body)}}, session).status, 303);
  EXPECT_EQ(Get("/", session).status, 303);
}

TEST_F(ConsoleHttpTest, ALoginFormWithoutItsTokenIsRefused) {
  const Answer page = Get("/entrar");
  const std::string cookie = page.set_cookie.substr(0, page.set_cookie.find(';'));
  // No token, a token of another browser, the token without its cookie.
  const Answer none = Post("/entrar", {{"operador", kOperator}, {"senha", kPassword}}, cookie);
  const Answer other = Post(
      "/entrar", {{"token", std::string(64, 'b')}, {"operador", kOperator}, {"senha", kPassword}},
      cookie);
  const Answer no_cookie = Post("/entrar", {{"token", cookie.substr(cookie.find('=') + 1)},
                                            {"operador", kOperator},
                                            {"senha", kPassword}});
  // Name and password are right in all three, so only the token can be the cause of the 403. None
  // may get a session cookie, whatever the status.
  for (const Answer* a : {&none, &other, &no_cookie}) {
    EXPECT_EQ(a->status, 403);
    EXPECT_EQ(a->set_cookie.find("cvbc_sessao="), std::string::npos);
  }
}

// Needs its own console: the one from SetUp has a delay of 20 ms, too short to tell apart from
// ordinary running time. Three failures reach lock_after, and the lock of 120 s far outlasts the
// fourth attempt.
TEST_F(ConsoleHttpTest, RepeatedFailuresLockTheNameEvenForTheRightPassword) {
  ServerOptions options;
  options.failed_login_delay = std::chrono::milliseconds(200);
  options.lock_after = 3;
  options.lock_for = std::chrono::seconds(120);
  StartConsole(options);
  for (int i = 0; i < 3; ++i) {
    // The time covers all of Login, the fetching of the form included, so it can only be longer
    // than the delay itself.
    const auto start = std::chrono::steady_clock::now();
    Answer a;
    EXPECT_EQ(Login(kOperator, "senha-errada-" + std::to_string(i), &a), "");
    EXPECT_EQ(a.status, 401);
    // Every failure is slowed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  }
  // The password is right this time; the name is locked, which is 429 and not 401.
  Answer a;
  EXPECT_EQ(Login(kOperator, kPassword, &a), "");
  EXPECT_EQ(a.status, 429);
  EXPECT_NE(a.body.find("Muitas tentativas"), std::string::npos);
}

TEST_F(ConsoleHttpTest, FormsWithoutTheSessionsTokenDoNothing) {
  AddReport({});
  const std::string session = Login(kOperator, kPassword);
  // A second session of the same operator. Its token is valid there, so the refusal below shows
  // that a token belongs to one session and not to the operator.
  const std::string other = Login(kOperator, kPassword);
  ASSERT_NE(session, "");
  const std::string other_token = Csrf(Get("/", other).body);
  // A form with no token, one with an empty token, and one with the token of the other session.
  const httplib::Params forged[] = {
      {{"entidade", "1"}, {"servidor", "srv"}},
      {{"entidade", "1"}, {"servidor", "srv"}, {"csrf", ""}},
      {{"entidade", "1"}, {"servidor", "srv"}, {"csrf", other_token}},
  };
  for (const auto& form : forged) {
    const Answer a = Post("/solicitar", form, session);
    EXPECT_EQ(a.status, 403);
    EXPECT_NE(a.body.find("Formulário recusado"), std::string::npos);
  }
  // The status alone would not show that nothing was filed; the table does.
  EXPECT_EQ(table_->CountAll(false), 0u);
  // Logging out is guarded by the token too, so another site cannot end a session.
  EXPECT_EQ(Post("/sair", {}, session).status, 403);
  EXPECT_EQ(Get("/", session).status, 200);  // still logged in
  // And without a session, nothing either.
  EXPECT_EQ(
      Post("/solicitar", {{"entidade", "1"}, {"servidor", "srv"}, {"csrf", other_token}}).status,
      303);
  EXPECT_EQ(table_->CountAll(false), 0u);
}

TEST_F(ConsoleHttpTest, TheCountsAndEveryFilterAgree) {
  // ok: reporting, running, restarted last night, nothing wrong.
  AddReport({.entidade = 1, .servidor = "ok", .nightly_hours_ago = 0});
  // Each of the rows from here on departs from "ok" in one main respect, so that most filters pick
  // out a single name. This one has been silent for 45 minutes, above the fixture's limit of 10.
  AddReport({.entidade = 1, .servidor = "silent", .minutes_ago = 45, .nightly_hours_ago = 0});
  AddReport({.entidade = 2, .servidor = "stopped", .estado = "parado", .nightly_hours_ago = 0});
  // 30 hours ago is before today's midnight at any time of day, so this row is in the sem_reinicio
  // list on every run.
  AddReport({.entidade = 2, .servidor = "no-nightly", .nightly_hours_ago = 30});
  AddReport({.entidade = 3,
             .servidor = "failed",
             .versao = "0.9.1",
             .plataforma = "windows-i686",
             .nightly_hours_ago = 0,
             .falha = "Falha de conexão"});
  AddReport({.entidade = 3, .servidor = "old-request", .nightly_hours_ago = 0});
  // Five minutes make this request an old one; the request of one minute ago below must stay out
  // of that count.
  AddRequest(3, "old-request", 5);
  AddRequest(1, "ok", 1);  // open, but not yet two polls old
  // Midnight may have passed less than an hour ago: a restart "0 hours ago"
  // then falls before it.  Count what the server says.
  const std::size_t before_midnight = table_->connection().QueryRowCount(
      "select 1 from bkp_status_instalacao where data_reinicio_noturno < curdate()");

  const std::string session = Login(kOperator, kPassword);
  const std::string home = Get("/", session).body;
  EXPECT_NE(home.find("<b>6</b> instalações"), std::string::npos);
  // The six installations split into five that report and the one silent for 45 minutes.
  EXPECT_EQ(CountOf(home, "relatando"), "5");
  EXPECT_EQ(CountOf(home, "silenciosas"), "1");
  EXPECT_EQ(CountOf(home, "parado"), "1");
  EXPECT_EQ(CountOf(home, "sem_reinicio"), std::to_string(before_midnight));
  EXPECT_EQ(CountOf(home, "falha"), "1");
  EXPECT_EQ(CountOf(home, "solicitacao_antiga"), "1");
  EXPECT_NE(home.find("sem relato há mais de 10 min"), std::string::npos);

  using Set = std::set<std::string>;
  // Sets, since the order is not at issue here. "servidor=o" matches within the name, which leaves
  // out "silent" and "failed". The age limits of 30 part the row of 45 minutes from those of 1. Of
  // entity 3 only "old-request" is on linux-x86_64. An unknown estado filters nothing, so all six
  // come back.
  const struct {
    std::string query;
    Set servers;
  } cases[] = {
      {"estado=silenciosas", {"silent"}},
      {"estado=parado", {"stopped"}},
      {"estado=falha", {"failed"}},
      {"estado=solicitacao_antiga", {"old-request"}},
      {"estado=relatando", {"ok", "stopped", "no-nightly", "failed", "old-request"}},
      {"entidade=2", {"stopped", "no-nightly"}},
      {"servidor=o", {"ok", "stopped", "no-nightly", "old-request"}},
      {"servidor=%25", {}},  // a literal %, not a wildcard
      {"versao=0.9", {"failed"}},
      {"plataforma=windows-i686", {"failed"}},
      {"servico=parado", {"stopped"}},
      {"servico=executando", {"ok", "silent", "no-nightly", "failed", "old-request"}},
      {"idade_min=30", {"silent"}},
      {"idade_max=30", {"ok", "stopped", "no-nightly", "failed", "old-request"}},
      {"entidade=3&estado=relatando&plataforma=linux-x86_64", {"old-request"}},
      {"estado=bogus", {"ok", "silent", "stopped", "no-nightly", "failed", "old-request"}},
  };
  for (const auto& c : cases) {
    const Answer a = Get("/?" + c.query, session);
    EXPECT_EQ(a.status, 200) << c.query;
    const auto list = Servers(a.body);
    EXPECT_EQ(Set(list.begin(), list.end()), c.servers) << c.query;
    // The total printed on the page must agree with the rows listed, also when there are none.
    EXPECT_NE(a.body.find("<p class=\"total\" id=\"total\">" + std::to_string(c.servers.size()) +
                          " instalação"),
              std::string::npos)
        << c.query;
  }
  // Kept out of the table above because its rows depend on the time of day; the count asked from
  // the server stands in for a fixed list.
  const Answer nightly = Get("/?estado=sem_reinicio", session);
  const auto list = Servers(nightly.body);
  EXPECT_EQ(list.size(), before_midnight);
  EXPECT_TRUE(Set(list.begin(), list.end()).count("no-nightly"));
}

TEST_F(ConsoleHttpTest, PagesAndOrder) {
  // 120 rows make pages of 50, 50 and 20. i % 3 gives each of the entities 10, 11 and 12 forty
  // rows, and i % 7 spreads the reports over 0 to 6 minutes ago.
  for (int i = 0; i < 120; ++i) {
    char name[16];
    // Three digits with leading zeros, so that the order as text is also the order of the numbers.
    std::snprintf(name, sizeof name, "srv-%03d", i);
    AddReport({.entidade = 10 + i % 3, .servidor = name, .minutes_ago = i % 7});
  }
  const std::string session = Login(kOperator, kPassword);
  const auto page = [&](const std::string& q) { return Get("/?" + q, session).body; };

  const std::string first = page("ordem=servidor");
  auto rows = Servers(first);
  // An ASSERT, because front() and back() of an empty list are undefined.
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows.front(), "srv-000");
  EXPECT_EQ(rows.back(), "srv-049");
  // The link to the next page keeps the chosen order, and its & is written as &amp; since it
  // stands in an attribute.
  EXPECT_NE(first.find("rel=\"next\" href=\"/?ordem=servidor&amp;pagina=2\""), std::string::npos);
  EXPECT_EQ(first.find("rel=\"prev\""), std::string::npos);
  rows = Servers(page("ordem=servidor&pagina=3"));
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows.front(), "srv-100");
  EXPECT_EQ(rows.back(), "srv-119");
  const std::string last = page("ordem=servidor&pagina=3");
  EXPECT_EQ(last.find("rel=\"next\""), std::string::npos);
  EXPECT_NE(last.find("rel=\"prev\""), std::string::npos);
  // A page past the last one is an empty list.
  EXPECT_TRUE(Servers(page("ordem=servidor&pagina=4")).empty());

  rows = Servers(page("ordem=servidor&dir=desc"));
  EXPECT_EQ(rows.front(), "srv-119");
  // A filter keeps to its rows across pages: entity 10 has 40 of them.
  EXPECT_EQ(Servers(page("entidade=10&ordem=servidor")).size(), 40u);
  // By last report, oldest first: those of 6 minutes ago.
  rows = Servers(page("ordem=relato"));
  // Seventeen of the 120 have i % 7 == 6: 6, 13 and so on up to 118. They must fill the first 17
  // places, in whatever order among themselves.
  for (const std::string& r : std::vector<std::string>(rows.begin(), rows.begin() + 17)) {
    // substr(4) drops "srv-": "srv-013" gives 13, and 13 % 7 is 6.
    EXPECT_EQ(std::stoi(r.substr(4)) % 7, 6) << r;
  }
}

TEST_F(ConsoleHttpTest, HostileTextsFromTheInstallationsAreShownAsText) {
  const std::string script = "<script>alert(1)</script>";
  // The double quote would end an attribute written in double quotes; the versao below tries the
  // same with a single quote.
  const std::string attribute = "x\"><img src=x onerror=alert(2)>";
  AddReport({.entidade = 5, .servidor = script, .falha = "<b onmouseover=alert(3)>falha</b>"});
  AddReport({.entidade = 5, .servidor = attribute, .versao = "'><svg onload=alert(4)>"});
  AddRequest(5, script, 1);
  const std::string session = Login(kOperator, kPassword);
  // The pages that show these texts: the list, the requests, both installations' own pages and the
  // confirmation. The checks after the loop rely on this order. The names are URL-encoded because
  // they hold spaces, quotes and angle brackets.
  std::vector<std::string> pages = {
      Get("/", session).body,
      Get("/solicitacoes", session).body,
      Get("/instalacao?entidade=5&servidor=" + UrlEncode(script), session).body,
      Get("/instalacao?entidade=5&servidor=" + UrlEncode(attribute), session).body,
      Get("/solicitar?entidade=5&servidor=" + UrlEncode(attribute), session).body,
  };
  for (const std::string& html : pages) {
    // Each piece starts with a bare '<'. Properly escaped text has &lt; in its place, so a find
    // means that a value reached the page as markup.
    for (const char* raw : {"<script>alert", "<img", "<svg", "<b onmouseover"}) {
      EXPECT_EQ(html.find(raw), std::string::npos) << raw << " in\n" << html;
    }
    // The page's own script is the only one.
    EXPECT_EQ(Count(html, "<script"), 1u);
  }
  // The escaped forms must be there too; otherwise a page that merely left the texts out would
  // pass.
  EXPECT_NE(pages[0].find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(pages[2].find("&lt;b onmouseover=alert(3)&gt;falha&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(pages[3].find("&#39;&gt;&lt;svg onload=alert(4)&gt;"), std::string::npos);
  // The pages say the browser may run no other script.
  httplib::Client client("127.0.0.1", port_);
  // Asked directly, since Answer keeps just the Location and Set-Cookie headers.
  const auto res = client.Get("/", {{"Cookie", session}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
            "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
}

TEST_F(ConsoleHttpTest, ARequestFiledIsCarriedOutByTheServicesPollAndShownSo) {
  // The quote in the name has to survive the SQL, the URL and the HTML, where it is shown as
  // &#39;.
  const std::string server = "srv'01";
  AddReport({.entidade = 77, .servidor = server});
  const std::string session = Login(kOperator, kPassword);
  const std::string detail =
      Get("/instalacao?entidade=77&servidor=" + UrlEncode(server), session).body;
  EXPECT_NE(detail.find("<th>nome_servidor</th><td>srv&#39;01</td>"), std::string::npos);
  EXPECT_NE(detail.find("<th>data_inicio_servico</th><td><time"), std::string::npos);
  EXPECT_NE(detail.find("Nenhuma solicitação."), std::string::npos);

  // The confirmation step files nothing by itself.
  const Answer confirm = Get("/solicitar?entidade=77&servidor=" + UrlEncode(server), session);
  EXPECT_EQ(confirm.status, 200);
  EXPECT_NE(confirm.body.find("Confirmar o reinício"), std::string::npos);
  EXPECT_EQ(table_->CountAll(false), 0u);
  const Answer filed =
      Post("/solicitar", {{"csrf", Csrf(confirm.body)}, {"entidade", "77"}, {"servidor", server}},
           session);
  // An ASSERT, as the address given here is used again below to look at the request before and
  // after the poll.
  ASSERT_EQ(filed.status, 303);
  // rfind from position 0 tests whether the text starts so.
  ASSERT_EQ(filed.location.rfind("/solicitacao?id=", 0), 0u);
  EXPECT_EQ(table_->Count(77, server, false), 1u);
  // Besides the request itself the console keeps a record of who filed it, with no
  // data_atendimento as long as it is open.
  EXPECT_EQ(table_->connection().QueryRowCount(
                "select 1 from bkp_console_solicitacao where operador = 'ana' and "
                "data_registro > now() - interval 1 minute and data_atendimento is null"),
            1u);
  const Answer open = Get(filed.location, session);
  EXPECT_NE(open.body.find("estado-aberta"), std::string::npos);
  // An open request's page reloads itself; once it is carried out the refresh is gone, as checked
  // further down.
  EXPECT_NE(open.body.find("http-equiv=\"refresh\""), std::string::npos);

  // An installation with no report cannot be asked.
  const std::string token = Csrf(confirm.body);
  // Session and token are good and the name is known, but under entity 77, so what is refused is
  // the pair with 78. The count after it stays at the one request filed before.
  EXPECT_EQ(Post("/solicitar", {{"csrf", token}, {"entidade", "78"}, {"servidor", server}}, session)
                .status,
            503);
  EXPECT_EQ(table_->CountAll(false), 1u);

  // The service's own poll, through the installations' account, carries it
  // out and marks it.
  ASSERT_NO_FATAL_FAILURE(MakeServiceWithTheInstallationsAccount(77, server));
  Tick();
  EXPECT_EQ(table_->Count(77, server, true), 1u);

  const Answer done = Get(filed.location, session);
  EXPECT_NE(done.body.find("estado-atendida"), std::string::npos);
  EXPECT_NE(done.body.find("atendida</span> em <time"), std::string::npos);
  EXPECT_EQ(done.body.find("http-equiv=\"refresh\""), std::string::npos);
  EXPECT_NE(done.body.find("<td>ana</td>"), std::string::npos);
  const std::string all = Get("/solicitacoes", session).body;
  EXPECT_NE(all.find("estado-atendida"), std::string::npos);
  EXPECT_NE(all.find("<td>ana</td>"), std::string::npos);
  // Ends the service while the database client it was given a pointer to still exists.
  svc_.reset();
}

TEST_F(ConsoleHttpTest, TheConsolesAccountCanOnlyReadAndFile) {
  // Goes to the database directly with the console's account, past the console's code, so what is
  // tested is the account's grants.
  auto client = MakeSystemMySqlClient();
  auto db = client->NewConnection();
  db->Connect(console_account_);
  // Changes and deletions in all three tables, a new table, and inserts that set what is not the
  // console's to say: a request already carried out, an installation's report, a time of
  // attendance.
  const char* refused[] = {
      "update bkp_solicita_reinicializacao set solicitacao_atendida = 1",
      "delete from bkp_solicita_reinicializacao",
      "insert into bkp_solicita_reinicializacao (entidade_id, nome_servidor, "
      "solicitacao_atendida) values (1, 'x', 1)",
      "update bkp_status_instalacao set versao = 'x'",
      "delete from bkp_status_instalacao",
      "insert into bkp_status_instalacao (entidade_id) values (1)",
      "update bkp_console_solicitacao set operador = 'x'",
      "delete from bkp_console_solicitacao",
      "insert into bkp_console_solicitacao (id_solicitacao, data_atendimento) values (1, now())",
      "create table bkp_x (a int)",
  };
  for (const char* sql : refused) {
    EXPECT_THROW(db->Execute(sql), std::runtime_error) << sql;
  }
  // The same insert without solicitacao_atendida goes through. It also shows that the connection
  // still works, so the refusals above were not those of a lost one.
  EXPECT_NO_THROW(db->Execute(
      "insert into bkp_solicita_reinicializacao (entidade_id, nome_servidor) values (1, 'x')"));
}

}  // namespace
}  // namespace cvb::console::test
