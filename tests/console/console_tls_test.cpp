// The console beyond loopback, through the real executable: its settings name
// the wildcard address 0.0.0.0 (every interface of the machine, so not a
// loopback address by the console's rule) or an address of the network.
// Without a certificate it refuses to start and says why; with a throw-away
// certificate and key made by openssl it answers over HTTPS only, and its
// cookies carry Secure and HttpOnly.  The client reaches it through
// 127.0.0.1, which the wildcard address covers, so the test needs no
// interface of its own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/owner_posix.h"
#include "console/operators.h"
#include "harness/child_process.h"

namespace cvb::console::test {
namespace {

using cvb::test::ChildProcess;
using cvb::test::MakeTempDir;
using cvb::test::RunToEnd;
using cvb::test::WaitFor;
using cvb::test::WriteFile;

constexpr const char* kConsole = CVB_BINARY_DIR "/cvbackup_console";
constexpr const char* kName = "ana";
constexpr const char* kSecret = "senha-de-teste-tls";

// A TCP port free on every address at this moment (the console takes no
// port 0 from its settings).
int FreePort() {
  const cvb::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t size = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

class ConsoleTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("console-tls");
    operators_ = dir_ + "/operators";
    WriteOperatorsFile(operators_, {{kName, HashPassword(kSecret)}});
    port_ = FreePort();
    ASSERT_NE(port_, 0) << "no free TCP port";
  }

  // Writes a settings file listening on `address`, with the TLS lines given.
  std::string Settings(const std::string& address, const std::string& tls_lines) {
    const std::string file = dir_ + "/console.conf";
    WriteFile(file, "ListenAddress=" + address + "\nListenPort=" + std::to_string(port_) +
                        "\nOperatorsFile=" + operators_ +
                        "\nServidor_BD_MySql=127.0.0.1\nUsuario_BD_MySql=cvbackup_console\n" +
                        tls_lines);
    return file;
  }

  std::string dir_;
  std::string operators_;
  int port_ = 0;
};

TEST_F(ConsoleTlsTest, WithoutACertificateANonLoopbackAddressIsRefused) {
  for (const std::string address : {"0.0.0.0", "192.0.2.10", "::", "fe80::1"}) {
    SCOPED_TRACE(address);
    std::string out, err;
    const int status =
        RunToEnd({kConsole, "--settings", Settings(address, "")}, {}, dir_, &out, &err);
    EXPECT_EQ(status, 1) << err;
    EXPECT_NE(err.find("ListenAddress " + address + " is not a loopback address"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("only over TLS (set TlsCertificate and TlsKey)"), std::string::npos) << err;
    EXPECT_EQ(err.find("listening"), std::string::npos) << err;
  }
}

TEST_F(ConsoleTlsTest, WithACertificateItAnswersOnlyHttpsAndItsCookiesAreSecure) {
  const std::string cert = dir_ + "/console.pem";
  const std::string key = dir_ + "/console.key";
  std::string out, err;
  ASSERT_EQ(RunToEnd({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                      "/CN=cvbackup-console-test", "-addext", "subjectAltName=IP:127.0.0.1",
                      "-keyout", key, "-out", cert},
                     {}, dir_, &out, &err),
            0)
      << "openssl could not make the certificate: " << err;

  ChildProcess console({kConsole, "--settings",
                        Settings("0.0.0.0", "TlsCertificate=" + cert + "\nTlsKey=" + key + "\n")},
                       {}, dir_);
  const std::string listening = "listening on https://0.0.0.0:" + std::to_string(port_) + "/";
  ASSERT_TRUE(WaitFor([&] { return console.Stderr().find(listening) != std::string::npos; },
                      std::chrono::seconds(60)))
      << "the console did not say \"" << listening << "\" within 60 s: " << console.Stderr();

  httplib::SSLClient https("127.0.0.1", port_);
  https.set_ca_cert_path(cert.c_str());
  https.enable_server_certificate_verification(true);
  https.set_connection_timeout(10, 0);
  https.set_read_timeout(60, 0);

  // The login form: over HTTPS, its token's cookie Secure and HttpOnly, the
  // page telling browsers to come back over HTTPS only.
  const auto form = https.Get("/entrar");
  ASSERT_TRUE(form) << "no HTTPS answer to GET /entrar: " << httplib::to_string(form.error());
  EXPECT_EQ(form->status, 200);
  EXPECT_EQ(form->get_header_value("Strict-Transport-Security"), "max-age=31536000");
  const std::string form_cookie = form->get_header_value("Set-Cookie");
  EXPECT_NE(form_cookie.find("; Secure"), std::string::npos) << form_cookie;
  EXPECT_NE(form_cookie.find("; HttpOnly"), std::string::npos) << form_cookie;

  // The login: the session cookie Secure and HttpOnly.
  const std::string pair = form_cookie.substr(0, form_cookie.find(';'));
  const auto login = https.Post(
      "/entrar", {{"Cookie", pair}},
      httplib::Params{
          {"token", pair.substr(pair.find('=') + 1)}, {"operador", kName}, {"senha", kSecret}});
  ASSERT_TRUE(login) << "no HTTPS answer to the login: " << httplib::to_string(login.error());
  EXPECT_EQ(login->status, 303) << login->body;
  const std::string session = login->get_header_value("Set-Cookie");
  EXPECT_EQ(session.rfind("cvbc_sessao=", 0), 0u) << session;
  EXPECT_NE(session.find("; Secure"), std::string::npos) << session;
  EXPECT_NE(session.find("; HttpOnly"), std::string::npos) << session;

  // Plain HTTP on the same port gets no answer at all: no page, no redirect
  // that would carry a cookie or a form in clear.
  httplib::Client plain("127.0.0.1", port_);
  plain.set_connection_timeout(10, 0);
  plain.set_read_timeout(15, 0);
  for (const char* path : {"/entrar", "/"}) {
    const auto answer = plain.Get(path);
    EXPECT_FALSE(answer) << "plain HTTP GET " << path << " was answered: HTTP " << answer->status
                         << " " << answer->body;
  }

  // The console still serves HTTPS after the clear-text attempts.
  const auto again = https.Get("/entrar");
  ASSERT_TRUE(again) << "no HTTPS answer after the plain HTTP attempts: "
                     << httplib::to_string(again.error());
  EXPECT_EQ(again->status, 200);

  console.Signal(SIGTERM);
  const auto status = console.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(status) << "the console did not stop within 30 s of SIGTERM";
  EXPECT_EQ(*status, 0) << console.Stderr();
}

}  // namespace
}  // namespace cvb::console::test
