// The console in a real browser: Debian's chromium, headless, driven over
// the DevTools protocol on a pipe (--remote-debugging-pipe), against the
// MariaDB test server.  It logs in, sees the installations, files a request
// that the service's own poll then carries out, and finds that server names
// made of markup stay text.  With CVB_CONSOLE_SCREENSHOTS set to a folder, it
// leaves there the main page and a filtered list (PNG).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/owner_posix.h"
#include "console/console_fixture.h"

extern char** environ;

namespace cvb::console::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A full path, because posix_spawn, unlike posix_spawnp, does not search PATH.
constexpr const char* kChromium = "/usr/bin/chromium";

// Gathers six bits per character and gives out a byte as soon as eight are waiting; `bits` is the
// number waiting less eight, hence the start at -8. "TWFu": T (19) leaves bits at -2, W (22)
// brings it to 4 with value 1238, and 1238 >> 4 is 77, 'M'; F and u then give 'a' and 'n'.
std::string Base64Decode(const std::string& in) {
  std::string out;
  int value = 0, bits = -8;
  for (unsigned char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z') {
      d = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      d = c - '0' + 52;
    } else if (c == '+') {
      d = 62;
    } else if (c == '/') {
      d = 63;
    } else {
      // Padding and line breaks add no bits; fewer than eight bits left over at the end are
      // dropped.
      continue;
    }
    value = (value << 6) + d;
    bits += 6;
    if (bits >= 0) {
      // The mask is needed because value still holds the bits of earlier characters above the byte
      // wanted.
      out += static_cast<char>((value >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

// A headless chromium and one page of it, over the DevTools pipe.
class Browser {
 public:
  // Starts the browser, then opens a page and attaches to it. The order matters: the commands for
  // the page carry session_, which only the attach answer gives, so the first two calls go to the
  // browser itself (in_page false).
  explicit Browser(const std::string& profile, const std::string& log) {
    int to_browser[2], from_browser[2];
    // Close-on-exec keeps the pipes' own descriptors out of the child; it gets just the two that
    // the dup2 actions below put in place.
    if (::pipe2(to_browser, O_CLOEXEC) != 0 || ::pipe2(from_browser, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    // Above 4, so that the child's dup2 onto 3 and 4 never meets itself.
    UniqueFd child_in(::fcntl(to_browser[0], F_DUPFD_CLOEXEC, 10));
    UniqueFd child_out(::fcntl(from_browser[1], F_DUPFD_CLOEXEC, 10));
    UniqueFd(to_browser[0]).reset();
    UniqueFd(from_browser[1]).reset();
    write_.reset(to_browser[1]);
    read_.reset(from_browser[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard output must already be the log here, so that standard error follows it there.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // With --remote-debugging-pipe chromium reads commands from descriptor 3 and writes answers
    // and events to 4. The copies made by dup2 do not carry the close-on-exec flag, so they
    // survive the exec.
    posix_spawn_file_actions_adddup2(&actions, child_in.get(), 3);
    posix_spawn_file_actions_adddup2(&actions, child_out.get(), 4);
    std::vector<std::string> args = {kChromium,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-dev-shm-usage",
                                     "--window-size=1280,900",
                                     "--user-data-dir=" + profile,
                                     "--remote-debugging-pipe",
                                     "about:blank"};
    // These pointers lead into the strings of args, so args must not change between here and the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, kChromium, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number and does not set errno.
    if (rc != 0) throw std::runtime_error("cannot start " + std::string(kChromium));
    const Json target = Call("Target.createTarget", {{"url", "about:blank"}}, false);
    const Json attached =
        Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, false);
    session_ = attached["sessionId"];
    // Without Page.enable the browser sends no page events, and DialogSeen would have nothing to
    // find.
    Call("Page.enable", Json::object());
    Call("Runtime.enable", Json::object());
  }

  // Asks the browser to close, gives it 100 rounds of 50 ms (about 5 s), then kills it. Either way
  // the process is waited for, so no zombie stays behind. A failed Send is swallowed, since a
  // destructor must not throw.
  ~Browser() {
    try {
      Send("Browser.close", Json::object(), false);
    } catch (...) {
    }
    for (int i = 0; i < 100; ++i) {
      // With WNOHANG waitpid gives 0 while the browser still runs, and its pid once it has ended
      // and been collected.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      ::usleep(50000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  // A DevTools command; gives its result, raises on its error.  Events seen
  // meanwhile are kept.
  Json Call(const std::string& method, const Json& params, bool in_page = true) {
    const int id = Send(method, params, in_page);
    // One deadline for the whole call: a stream of events does not extend it.
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const Json message = Next(end, method);
      // Answers are matched by id, because events, and the late answer to an earlier call that
      // timed out, may come first. Such a late answer has no "method" and is dropped.
      if (message.contains("id") && message["id"] == id) {
        if (message.contains("error")) {
          throw std::runtime_error(method + ": " + message["error"].dump());
        }
        return message["result"];
      }
      if (message.contains("method")) events_.push_back(message);
    }
  }

  // Runs `expression` in the page and gives its value.
  Json Eval(const std::string& expression) {
    // returnByValue asks for the value itself as JSON; otherwise an array or object would come
    // back as a mere handle.
    const Json r = Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
    if (r.contains("exceptionDetails")) {
      throw std::runtime_error("page script failed: " + r["exceptionDetails"].dump());
    }
    // An expression that gives undefined has no "value" in its answer and becomes a JSON null
    // here.
    return r["result"].value("value", Json());
  }

  // Waits until `expression` is true in the page (at most 30 s).
  void WaitFor(const std::string& expression) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      try {
        // The expression must give a real boolean: a number or a string that JavaScript counts as
        // true does not end the wait.
        if (Eval(expression) == Json(true)) return;
      } catch (const std::runtime_error&) {  // the page is changing
      }
      ::usleep(100000);
    }
    throw std::runtime_error("waited 30 s for the page to show: " + expression);
  }

  // Does not wait for the page to finish loading, so follow it with a WaitFor on something that
  // only the new page has.
  void Go(const std::string& url) { Call("Page.navigate", {{"url", url}}); }

  void Screenshot(const std::string& file) {
    const Json shot = Call("Page.captureScreenshot", {{"format", "png"}});
    std::ofstream(file, std::ios::binary) << Base64Decode(shot["data"].get<std::string>());
  }

  // Whether the page opened a dialog (alert, confirm, prompt) at any time.
  bool DialogSeen() const {
    // Only messages with a "method" are put into events_, so the lookup is valid for each. An
    // event is known here once some Call has read it while waiting for its answer.
    for (const Json& e : events_) {
      if (e["method"] == "Page.javascriptDialogOpening") return true;
    }
    return false;
  }

 private:
  // Writes one command as JSON ended by a NUL byte, the framing of the DevTools pipe, and gives
  // the id that Call then looks for. The JSON text itself can hold no NUL, as dump() escapes
  // control characters.
  int Send(const std::string& method, const Json& params, bool in_page) {
    Json message = {{"id", ++last_id_}, {"method", method}, {"params", params}};
    if (in_page) message["sessionId"] = session_;
    std::string text = message.dump();
    text.push_back('\0');
    std::size_t done = 0;
    // A pipe may take only part of a long command, so the rest is written in further rounds.
    while (done < text.size()) {
      const ssize_t n = ::write(write_.get(), text.data() + done, text.size() - done);
      if (n <= 0) throw std::runtime_error("the browser closed its pipe");
      done += static_cast<std::size_t>(n);
    }
    return last_id_;
  }

  // Gives the next whole message, from buffer_ if one is there, else after reading more. One read
  // may bring several messages or a piece of one; what follows the first NUL stays for the next
  // call.
  Json Next(std::chrono::steady_clock::time_point end, const std::string& waiting_for) {
    for (;;) {
      const auto nul = buffer_.find('\0');
      if (nul != std::string::npos) {
        Json message = Json::parse(buffer_.substr(0, nul));
        buffer_.erase(0, nul + 1);
        return message;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= 0ms) throw std::runtime_error("the browser did not answer " + waiting_for);
      struct pollfd p = {read_.get(), POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the time left decides whether
      // to raise.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(read_.get(), chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the browser ended while " + waiting_for);
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  UniqueFd write_, read_;
  // Bytes read but not yet given out; it lives across calls, since a message may be cut anywhere
  // by a read.
  std::string buffer_;
  std::string session_;
  int last_id_ = 0;
  // Never emptied, so that DialogSeen covers the whole life of the browser.
  std::vector<Json> events_;
};

class ConsoleBrowserTest : public ConsoleFixture {};

TEST_F(ConsoleBrowserTest, LogsInFilesARequestSeesItCarriedOutAndHostileNamesStayText) {
  ASSERT_EQ(::access(kChromium, X_OK), 0)
      << kChromium << " is missing: scripts/setup.sh installs Debian's chromium";
  // Two ways out of the text: this one is an element of its own, the next first closes a quoted
  // attribute and its tag. Each would open a dialog if it ran.
  const std::string script_name = "<script>alert('xss-script')</script>";
  const std::string attribute_name = "x\"><img src=x onerror=\"alert('xss-onerror')\">";
  AddReport({.entidade = 1, .servidor = "DEMO-SRV", .nightly_hours_ago = 1});
  AddReport({.entidade = 2, .servidor = script_name, .minutes_ago = 30});
  AddReport({.entidade = 3,
             .servidor = attribute_name,
             .estado = "parado",
             .falha = "<img src=y onerror=\"alert('xss-falha')\">"});
  const char* shots_env = std::getenv("CVB_CONSOLE_SCREENSHOTS");
  const std::string shots = shots_env != nullptr ? shots_env : "";

  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  Browser browser((dir_ / "profile").string(), (dir_ / "chromium.log").string());
  browser.Go(base + "/");
  browser.WaitFor("location.pathname === '/entrar' && document.readyState === 'complete'");
  // Fills in and sends the form as a user would. The closing `true` gives Eval a plain value; the
  // click's navigation goes on after it, hence the wait that follows.
  browser.Eval(std::string("document.querySelector('input[name=operador]').value = '") + kOperator +
               "'; document.querySelector('input[name=senha]').value = '" + kPassword +
               "'; document.querySelector('form.entrar button').click(); true");
  browser.WaitFor(
      "location.pathname === '/' && document.querySelectorAll('a.servidor').length === 3"
      " && document.readyState === 'complete'");
  // The session cookie is not for scripts.
  EXPECT_EQ(browser.Eval("document.cookie.indexOf('cvbc_sessao')"), Json(-1));
  // The names are shown as the text they are; no markup of theirs became an
  // element, and the page runs no script but its own.
  const Json names =
      browser.Eval("Array.from(document.querySelectorAll('a.servidor')).map(a => a.textContent)");
  // textContent is the text after the browser has decoded the entities, so it must equal the raw
  // name.
  EXPECT_NE(std::find(names.begin(), names.end(), Json(script_name)), names.end()) << names;
  EXPECT_NE(std::find(names.begin(), names.end(), Json(attribute_name)), names.end()) << names;
  EXPECT_EQ(browser.Eval("document.querySelectorAll('main img, main script').length"), Json(0));
  EXPECT_EQ(browser.Eval("document.scripts.length"), Json(1));
  // The times are in this browser's zone (the console's script ran).
  EXPECT_EQ(browser.Eval("document.querySelector('time').textContent.indexOf('UTC')"), Json(-1));
  if (!shots.empty()) browser.Screenshot(shots + "/console-principal.png");

  // The failure text on the installation's page stays text too.
  browser.Go(base + "/?estado=parado");
  // Of the three reports only the one with attribute_name is "parado". Clicking its link also
  // shows that a name with quotes and angle brackets survives the trip through the href.
  browser.WaitFor("document.querySelectorAll('a.servidor').length === 1");
  browser.Eval("document.querySelector('a.servidor').click(); true");
  browser.WaitFor("location.pathname === '/instalacao' && document.readyState === 'complete'");
  EXPECT_EQ(browser.Eval("document.querySelectorAll('main img').length"), Json(0));
  // Quoted twice, for C++ and for JavaScript: the text looked for in the page is
  // onerror="alert('xss-falha').
  EXPECT_NE(browser.Eval("document.body.textContent.indexOf(\"onerror=\\\"alert('xss-falha')\")"),
            Json(-1));
  if (!shots.empty()) {
    browser.Go(base + "/?estado=silenciosas");
    // The one silent installation is script_name: its 30 minutes exceed the fixture's
    // silence_minutes of 10, while the others reported a minute ago.
    browser.WaitFor("document.querySelectorAll('a.servidor').length === 1");
    browser.Screenshot(shots + "/console-filtro-silenciosas.png");
  }

  // The demo installation: its page, the confirmation, the request filed.
  browser.Go(base + "/instalacao?entidade=1&servidor=DEMO-SRV");
  browser.WaitFor("document.getElementById('solicitar') !== null");
  browser.Eval("document.getElementById('solicitar').click(); true");
  browser.WaitFor("document.getElementById('confirmar') !== null");
  // Reaching the confirmation must not have filed anything yet.
  EXPECT_EQ(table_->CountAll(false), 0u);
  browser.Eval("document.getElementById('confirmar').click(); true");
  browser.WaitFor(
      "location.pathname === '/solicitacao' && "
      "document.querySelector('.estado-aberta') !== null");
  EXPECT_EQ(table_->Count(1, "DEMO-SRV", false), 1u);

  // The service's poll carries it out; the page shows it on its next load.
  ASSERT_NO_FATAL_FAILURE(MakeServiceWithTheInstallationsAccount(1, "DEMO-SRV"));
  Tick();
  browser.Call("Page.reload", Json::object());
  browser.WaitFor("document.querySelector('.estado-atendida') !== null");
  EXPECT_NE(browser.Eval("document.querySelector('tr.atendida').textContent.indexOf('ana')"),
            Json(-1));
  if (!shots.empty()) {
    browser.Go(base + "/solicitacoes");
    browser.WaitFor("document.querySelector('.estado-atendida') !== null");
    browser.Screenshot(shots + "/console-solicitacoes.png");
  }
  // Asked last, so that the events of all the pages visited are in.
  EXPECT_FALSE(browser.DialogSeen()) << "a page opened a dialog: a hostile name ran as script";
  // The service goes first: platform_.mysql points to central_client_, a member of the derived
  // fixture, which is destroyed before the members of its base.
  svc_.reset();
}

}  // namespace
}  // namespace cvb::console::test
