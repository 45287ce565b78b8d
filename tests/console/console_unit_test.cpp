// The console's pieces that need no server: escaping of hostile texts, the
// settings' rules, the operators file and the list's parameters.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "console/console_settings.h"
#include "console/fleet_view.h"
#include "console/html.h"
#include "console/operators.h"

namespace cvb::console {
namespace {

// Covers the five characters that matter in HTML text and attributes, plus bytes that are not
// valid UTF-8. Escape works on raw text and is not idempotent: "&lt;" comes out as "&amp;lt;", so
// a text must pass through it once only. A NUL and a broken sequence become U+FFFD (EF BF BD). In
// "\xC3\x28" only the lead byte is replaced and the "(" after it survives, while the well-formed
// "ç" passes unchanged. The NUL case gives its length, 5, because the literal would otherwise end
// at the NUL.
TEST(ConsoleEscape, HostileTextsBecomeTextOnly) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"x\" onerror=\"alert(1)", "x&quot; onerror=&quot;alert(1)"},
      {"a' onmouseover='b", "a&#39; onmouseover=&#39;b"},
      {"&lt;", "&amp;lt;"},
      {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
      {"\xC3\x28", "\xEF\xBF\xBD("},  // ill-formed UTF-8
      {"Servi\xC3\xA7o", "Servi\xC3\xA7o"},
  };
  for (const auto& c : cases) EXPECT_EQ(Escape(c.in), c.out) << c.in;
}

// Names and values keep the order given. A space becomes %20 and not "+", and the separators "&",
// "=" and "#" inside a value are encoded, so a value can neither add a parameter nor cut the query
// short.
TEST(ConsoleEscape, QueryParametersAreEncodedWhole) {
  EXPECT_EQ(QueryString({{"servidor", "a&b=c <d>\"'#"}, {"entidade", "7"}}),
            "?servidor=a%26b%3Dc%20%3Cd%3E%22%27%23&entidade=7");
  // No parameters give an empty string and not a lone "?", so the result can be appended to a path
  // as it is.
  EXPECT_EQ(QueryString({}), "");
}

// Ages are cut down, not rounded, and show at most two units: 185 s is 3 min 5 s and reads "há 3
// min", 7800 s reads "há 2 h 10 min", and 352800 s reads "há 4 d 2 h". A negative age, from a
// moment ahead of the clock, has a text of its own, and a missing time gives a dash cell.
TEST(ConsoleTimes, AgesAndUtcMoments) {
  EXPECT_EQ(IsoUtc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(AgeText(5), "há 5 s");
  EXPECT_EQ(AgeText(185), "há 3 min");
  EXPECT_EQ(AgeText(2 * 3600 + 600), "há 2 h 10 min");
  EXPECT_EQ(AgeText(4 * 86400 + 7200), "há 4 d 2 h");
  EXPECT_EQ(AgeText(-3), "no futuro");
  EXPECT_EQ(TimeCell(std::nullopt, 0), "<span class=\"nada\">—</span>");
}

// Without ListenAddress the console stays on 127.0.0.1. Any address beyond loopback needs both TLS
// settings, so a certificate without its key is refused just like no TLS at all.
TEST(ConsoleSettingsTest, BeyondLoopbackOnlyWithTls) {
  const std::string db = "Servidor_BD_MySql=127.0.0.1\nUsuario_BD_MySql=c\n";
  EXPECT_EQ(ParseConsoleSettings(db, "f").listen_address, "127.0.0.1");
  EXPECT_EQ(ParseConsoleSettings(db + "ListenAddress=::1\n", "f").listen_address, "::1");
  EXPECT_THROW(ParseConsoleSettings(db + "ListenAddress=0.0.0.0\n", "f"), std::runtime_error);
  EXPECT_THROW(ParseConsoleSettings(db + "ListenAddress=192.168.0.5\nTlsCertificate=/c\n", "f"),
               std::runtime_error);  // the key is missing
  const ConsoleSettings tls = ParseConsoleSettings(
      db + "ListenAddress=0.0.0.0\nTlsCertificate=/c.pem\nTlsKey=/k.pem\n", "f");
  EXPECT_TRUE(tls.Tls());
}

TEST(ConsoleSettingsTest, BadLinesAreNamed) {
  const std::string db = "Servidor_BD_MySql=h\nUsuario_BD_MySql=u\n";
  const struct {
    std::string text, message;
  } cases[] = {
      {db + "Porta=1\n", "f: line 3: unknown setting \"Porta\""},
      {db + "ListenPort=70000\n", "f: line 3: expected a whole number from 1 to 65535"},
      {db + "garbage\n", "f: line 3: expected Name=Value"},
      {db + "TLS_BD_MySql=yes\n", "f: line 3: expected 0 or 1"},
      {"Usuario_BD_MySql=u\n", "Servidor_BD_MySql is not set"},
      {db + "OperatorsFile=relative\n", "OperatorsFile must be a full path"},
  };
  for (const auto& c : cases) {
    try {
      ParseConsoleSettings(c.text, "f");
      // Reached only when the parser threw nothing. It marks the test failed without leaving the
      // loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::runtime_error& e) {
      // Looks for the message inside the exception's text, so wording around it may change without
      // breaking the test.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// A colon or a line break in a name would upset the operators file, whose lines read name:hash. A
// hyphen is accepted inside a name but not as its first character, and letters outside ASCII are
// refused.
TEST(ConsoleOperators, NamesAreChecked) {
  for (const char* ok : {"ana", "joao.silva", "op_1", "A-b"}) EXPECT_TRUE(ValidOperatorName(ok));
  for (const char* bad : {"", "-x", "a b", "a:b", "ção", "a\nb"}) {
    EXPECT_FALSE(ValidOperatorName(bad)) << bad;
  }
  EXPECT_FALSE(ValidOperatorName(std::string(65, 'a')));
}

// Gives each test a directory of its own, named after the process id and the test, so that tests
// running in parallel do not share an operators file. SetUp only chooses the path in file_; the
// test itself creates the file.
class OperatorsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("cvbc-ops-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier run with the same process id would bring old files into the
    // test.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    file_ = (dir_ / "operators").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::string file_;
};

TEST_F(OperatorsFileTest, HashesAreSaltedArgon2idAndVerify) {
  const std::string a = HashPassword("senha-correta-1");
  const std::string b = HashPassword("senha-correta-1");
  EXPECT_EQ(a.rfind("$argon2id$", 0), 0u);
  EXPECT_NE(a, b);  // a salt of its own each
  WriteOperatorsFile(file_, {{"ana", a}});
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  Operators ops(file_);
  EXPECT_TRUE(ops.Verify("ana", "senha-correta-1"));
  // The wrong password has the same length as the right one, so length alone cannot be what
  // rejects it.
  EXPECT_FALSE(ops.Verify("ana", "senha-errada-11"));
  EXPECT_FALSE(ops.Verify("bia", "senha-correta-1"));
  EXPECT_TRUE(ops.Exists("ana"));
  // Removed in the file: gone for the running console at once.
  WriteOperatorsFile(file_, {});
  // ops was built before the rewrite, so this holds only if Exists looks at the file again instead
  // of trusting what it read earlier.
  EXPECT_FALSE(ops.Exists("ana"));
}

TEST_F(OperatorsFileTest, AFileOthersCanWriteOrReadLetsNobodyIn) {
  WriteOperatorsFile(file_, {{"ana", HashPassword("senha-correta-1")}});
  // One forbidden right at a time: 0660 lets the group write, 0646 lets others read and write,
  // 0644 lets others only read. The mode is changed after writing because WriteOperatorsFile
  // leaves the file at 0640.
  for (mode_t mode : {0660, 0646, 0644}) {
    ASSERT_EQ(::chmod(file_.c_str(), mode), 0);
    Operators ops(file_);
    // The password is the right one, so only the file's mode can cause the refusal. Operators
    // reports the trouble through Problem(), while ReadOperatorsFile throws.
    EXPECT_FALSE(ops.Verify("ana", "senha-correta-1")) << std::oct << mode;
    EXPECT_NE(ops.Problem(), "") << std::oct << mode;
    EXPECT_THROW(ReadOperatorsFile(file_), std::runtime_error);
  }
}

TEST_F(OperatorsFileTest, AMalformedLineIsRefused) {
  {
    // The inner block closes the stream, which flushes the line to the file before it is read.
    std::ofstream out(file_);
    out << "ana:plain-text-password\n";
  }
  ::chmod(file_.c_str(), 0600);
  // The mode was set to 0600 first, so that the refusal comes from the line and not from
  // permissions the umask may have left open.
  EXPECT_THROW(ReadOperatorsFile(file_), std::runtime_error);
}

// A value that does not parse is dropped, not reported: text fields become empty, numbers unset,
// the order "relato" and the page 1. The server name is refused for its cut-off UTF-8 sequence.
TEST(ConsoleListQuery, HostileOrBrokenParametersDoNotFilter) {
  const ListQuery q = ListQuery::From({{"estado", "x' OR 1=1 --"},
                                       {"entidade", "1 OR 1"},
                                       {"ordem", "nome_servidor; DROP TABLE x"},
                                       {"pagina", "-3"},
                                       {"idade_min", "abc"},
                                       {"servidor", std::string("a\xC3", 2)},
                                       {"servico", "talvez"}});
  EXPECT_EQ(q.estado, "");
  EXPECT_FALSE(q.entidade);
  EXPECT_EQ(q.ordem, "relato");
  EXPECT_EQ(q.pagina, 1);
  EXPECT_FALSE(q.idade_min);
  EXPECT_EQ(q.servidor, "");
  EXPECT_EQ(q.servico, "");
  // Params leaves out whatever is at its default, so a query with nothing usable in it gives no
  // parameters.
  EXPECT_TRUE(q.Params().empty());
}

// A link built from Params must lead back to the same list. Each value here differs from its
// default, since a default would be left out and the comparison would fail.
TEST(ConsoleListQuery, ParametersGoRoundTrip) {
  const std::multimap<std::string, std::string> in = {{"estado", "parado"},
                                                      {"entidade", "-7"},
                                                      {"servidor", "srv"},
                                                      {"versao", "1.0"},
                                                      {"plataforma", "linux-x86_64"},
                                                      {"servico", "parado"},
                                                      {"idade_min", "5"},
                                                      {"idade_max", "60"},
                                                      {"ordem", "servidor"},
                                                      {"dir", "desc"},
                                                      {"pagina", "3"}};
  const ListQuery q = ListQuery::From(in);
  const auto out = q.Params();
  // The multimap sorts by name, so the order in which Params lists the parameters does not matter.
  const std::multimap<std::string, std::string> back(out.begin(), out.end());
  EXPECT_EQ(back, in);
}

}  // namespace
}  // namespace cvb::console
