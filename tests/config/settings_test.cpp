/*
 * Checks the parser that turns settings text into a Settings value, without touching the file
 * system. The path passed along serves only to name the file in messages. Successful parses are
 * compared field by field; failures are compared with whole messages from a table, since those
 * tell an administrator which line to mend. An optional callback lets the caller judge a value,
 * and the loader's platform checks can be imitated that way. The rule for report table names is
 * tested directly as well as through the parser.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/sql_name.h"

namespace cvb {
namespace {

// Pins the defaults, which a file overrides name by name. Both passwords are empty by default, so
// HoldsPassword is false and a file without them needs no protection from readers.
TEST(ParseSettings, EmptyTextGivesDefaults) {
  const Settings s = ParseSettings("", "/etc/x.conf");
  EXPECT_EQ(s.Usuario_BD_Backup, "SYSDBA");
  EXPECT_EQ(s.Autenticacao_BD_Backup, "Srp256,Srp,Legacy_Auth");
  EXPECT_EQ(s.ProgramFilesDir, "/opt");
  EXPECT_EQ(s.ServiceControlTool, "systemctl");
  EXPECT_EQ(s.CodePage, "");
  EXPECT_EQ(s.TimeScale, 1.0);
  EXPECT_FALSE(s.TLS_BD_MySql);
  EXPECT_EQ(s.CA_TLS_BD_MySql, "");
  EXPECT_EQ(s.FirebirdClientLibrary, "");
  EXPECT_EQ(s.MySqlClientLibrary, "");
  EXPECT_EQ(s.FleetReportTable, "");  // no report
  EXPECT_FALSE(HoldsPassword(s));
}

// Packs the tolerated forms into one text: a UTF-8 byte order mark, CRLF endings, an indented
// comment, a line holding only a tab, and a last line without a newline. The line "Senha_BD_Backup
// = s=cr#t " is split at its first equals sign and trimmed, which gives "s=cr#t"; a "#" inside a
// value does not start a comment.
TEST(ParseSettings, EveryName) {
  const Settings s = ParseSettings(
      "\xEF\xBB\xBF# settings of the demo\n"
      "\n"
      "Usuario_BD_Backup=backup\r\n"
      "Senha_BD_Backup = s=cr#t \n"
      "Autenticacao_BD_Backup=Srp256,Srp\n"
      "  # an indented comment\n"
      "Servidor_BD_MySql=10.1.2.3\n"
      "Usuario_BD_MySql=central\n"
      "Senha_BD_MySql=\n"
      "TLS_BD_MySql=1\n"
      "CA_TLS_BD_MySql=/etc/cvbackup_upt/central-ca.pem\n"
      "ProgramFilesDir=/srv/Program Files\n"
      "ServiceControlTool=/usr/local/bin/fake-systemctl\n"
      "CodePage=ISO-8859-1\n"
      "TimeScale=0.001\n"
      "FirebirdClientLibrary=/opt/firebird/lib/libfbclient.so.2\n"
      "MySqlClientLibrary=/opt/mariadb/lib/libmariadb.so.3\n"
      "FleetReportTable=bkp_status_instalacao\n"
      "\t\n"
      "TimeScale=0.01",
      "/etc/x.conf");
  EXPECT_EQ(s.Usuario_BD_Backup, "backup");
  EXPECT_EQ(s.Senha_BD_Backup, "s=cr#t");
  EXPECT_EQ(s.Autenticacao_BD_Backup, "Srp256,Srp");
  EXPECT_EQ(s.Servidor_BD_MySql, "10.1.2.3");
  EXPECT_EQ(s.Usuario_BD_MySql, "central");
  // A name with nothing after the equals sign is valid and gives an empty value.
  EXPECT_EQ(s.Senha_BD_MySql, "");
  EXPECT_TRUE(s.TLS_BD_MySql);
  EXPECT_EQ(s.CA_TLS_BD_MySql, "/etc/cvbackup_upt/central-ca.pem");
  EXPECT_EQ(s.ProgramFilesDir, "/srv/Program Files");
  EXPECT_EQ(s.ServiceControlTool, "/usr/local/bin/fake-systemctl");
  EXPECT_EQ(s.CodePage, "ISO-8859-1");
  EXPECT_EQ(s.TimeScale, 0.01);  // the last line of a name wins
  EXPECT_EQ(s.FirebirdClientLibrary, "/opt/firebird/lib/libfbclient.so.2");
  EXPECT_EQ(s.MySqlClientLibrary, "/opt/mariadb/lib/libmariadb.so.3");
  EXPECT_EQ(s.FleetReportTable, "bkp_status_instalacao");
  // One password is enough: the backup one is set while the MySQL one is empty.
  EXPECT_TRUE(HoldsPassword(s));
}

// Blanks around the commas, as Firebird's own files allow, are dropped.
TEST(ParseSettings, LoginMethodsWithBlanks) {
  // Spaces and tabs beside the commas go, while the order of the methods is kept.
  EXPECT_EQ(ParseSettings("Autenticacao_BD_Backup = Srp256, Srp ,\tLegacy_Auth", "f")
                .Autenticacao_BD_Backup,
            "Srp256,Srp,Legacy_Auth");
  EXPECT_EQ(ParseSettings("Autenticacao_BD_Backup=Legacy_Auth", "f").Autenticacao_BD_Backup,
            "Legacy_Auth");
}

// The upper bound 1 and the lower bound 0.000001 are both included. 9e-7 falls just below the
// lower one, and 1e-320 is so small that a double holds it only with reduced precision; it is
// still above zero, so a plain "greater than 0" test would let it in.
TEST(ParseSettings, TimeScaleBounds) {
  EXPECT_EQ(ParseSettings("TimeScale=1", "f").TimeScale, 1.0);
  EXPECT_EQ(ParseSettings("TimeScale=1e-4", "f").TimeScale, 1e-4);
  EXPECT_EQ(ParseSettings("TimeScale=0.000001", "f").TimeScale, 1e-6);
  // Smaller scales would overflow the clock's count of scaled milliseconds.
  for (const char* tiny : {"TimeScale=9e-7", "TimeScale=1e-320"}) {
    EXPECT_THROW(ParseSettings(tiny, "f"), std::runtime_error) << tiny;
  }
}

// The table names the report accepts: only what cannot leave its backticks.
TEST(IsPlainTableName, AcceptsOnlyLettersDigitsAndUnderscores) {
  // Each refused row breaks one rule: a leading digit, no characters at all, or a character
  // outside the set. The dot matters because it would name a table in another database, and the
  // backtick because it would end the quoted name.
  const struct {
    const char* name;
    bool plain;
  } cases[] = {
      {"bkp_status_instalacao", true},
      {"_t", true},
      {"T1", true},
      {"1t", false},
      {"", false},
      {"a b", false},
      {"a`b", false},
      {"a'b", false},
      {"a.b", false},
      {"a-b", false},
      {"ta\xC3\xA7", false},  // a letter beyond ASCII
      {"a\nb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPlainTableName(c.name), c.plain) << c.name;
  // 64 characters is the longest name MySQL allows for a table, so 64 and 65 mark the two sides of
  // the limit.
  EXPECT_TRUE(IsPlainTableName(std::string(64, 'x')));
  EXPECT_FALSE(IsPlainTableName(std::string(65, 'x')));
}

// A file with an error, and what the message must say.
struct ErrorCase {
  // Used as the test's name, so it must be unique and without blanks or punctuation.
  const char* name;
  const char* text;
  // Starts at "line N"; the test puts the part with the file's path in front, as it is the same
  // for each row.
  const char* expected;  // the whole message
};

class ParseSettingsErrors : public testing::TestWithParam<ErrorCase> {};

// Passes a checker that refuses only CodePage=KLINGON. An empty string from it means the value is
// fine; other text becomes the message, with the file and line added by the parser.
TEST_P(ParseSettingsErrors, NameTheFileTheLineAndTheFault) {
  const ErrorCase& c = GetParam();
  try {
    (void)ParseSettings(c.text, "/etc/cvbackup_upt/CvBackup_upt.conf",
                        [](std::string_view name, const std::string& value) -> std::string {
                          if (name == "CodePage" && value == "KLINGON") return "unknown code page";
                          return {};
                        });
    // Reached only when nothing was thrown, which is a failure for every row.
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(),
              std::string("Settings file \"/etc/cvbackup_upt/CvBackup_upt.conf\", ") + c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseSettingsErrors,
    testing::Values(
        ErrorCase{
            "UnknownName", "# c\nTimeScale=1\nServidor=x",
            "line 3: unknown setting \"Servidor\"; the known settings are Usuario_BD_Backup, "
            "Senha_BD_Backup, Autenticacao_BD_Backup, Servidor_BD_MySql, Usuario_BD_MySql, "
            "Senha_BD_MySql, "
            "TLS_BD_MySql, CA_TLS_BD_MySql, ProgramFilesDir, ServiceControlTool, CodePage, "
            "TimeScale, FirebirdClientLibrary, MySqlClientLibrary, FleetReportTable, StatusGroup"},
        ErrorCase{"LoginMethodUnknown", "Autenticacao_BD_Backup=Srp256,Win_Sspi",
                  "line 1: Autenticacao_BD_Backup \"Win_Sspi\" is not a login method; expected a "
                  "comma-separated list of Srp256, Srp, Srp224, Srp384, Srp512 and Legacy_Auth, "
                  "such as \"Srp256,Srp,Legacy_Auth\" or \"Srp256,Srp\""},
        ErrorCase{"LoginMethodsEmptyName", "Autenticacao_BD_Backup=Srp256,,Srp",
                  "line 1: Autenticacao_BD_Backup \"\" is not a login method; expected a "
                  "comma-separated list of Srp256, Srp, Srp224, Srp384, Srp512 and Legacy_Auth, "
                  "such as \"Srp256,Srp,Legacy_Auth\" or \"Srp256,Srp\""},
        ErrorCase{"LoginMethodsEmpty", "Autenticacao_BD_Backup=",
                  "line 1: Autenticacao_BD_Backup must name at least one login method: a "
                  "comma-separated list of Srp256, Srp, Srp224, Srp384, Srp512 and Legacy_Auth, "
                  "such as \"Srp256,Srp,Legacy_Auth\" or \"Srp256,Srp\""},
        ErrorCase{"LoginMethodTwice", "Autenticacao_BD_Backup=Srp,Legacy_Auth,Srp",
                  "line 1: Autenticacao_BD_Backup names Srp twice"},
        ErrorCase{"NameInWrongCase", "timescale=0.5",
                  "line 1: unknown setting \"timescale\" (names are case-sensitive: did you mean "
                  "\"TimeScale\"?)"},
        ErrorCase{"NoEquals", "\n\nSenha_BD_MySql segredo",
                  "line 3: expected Name=Value (or a comment starting with \"#\")"},
        ErrorCase{"NoName", " = x", "line 1: the setting's name is missing before \"=\""},
        ErrorCase{"SwitchNotZeroOrOne", "TLS_BD_MySql=yes",
                  "line 1: TLS_BD_MySql must be 0 (off) or 1 (on), not \"yes\""},
        ErrorCase{"TimeScaleZero", "TimeScale=0",
                  "line 1: TimeScale must be a number greater than 0 and at most 1 (such as "
                  "0.01), not \"0\""},
        ErrorCase{"TimeScaleAboveOne", "TimeScale=1.5",
                  "line 1: TimeScale must be a number greater than 0 and at most 1 (such as "
                  "0.01), not \"1.5\""},
        ErrorCase{"TimeScaleNegative", "TimeScale=-0.5",
                  "line 1: TimeScale must be a number greater than 0 and at most 1 (such as "
                  "0.01), not \"-0.5\""},
        ErrorCase{"TimeScaleComma", "TimeScale=0,5",
                  "line 1: TimeScale must be a number greater than 0 and at most 1 (such as "
                  "0.01), not \"0,5\""},
        ErrorCase{"TimeScaleNan", "TimeScale=nan",
                  "line 1: TimeScale must be a number greater than 0 and at most 1 (such as "
                  "0.01), not \"nan\""},
        ErrorCase{"TimeScaleEmpty", "TimeScale=",
                  "line 1: TimeScale must be a number greater than 0 and at most 1 (such as "
                  "0.01), not \"\""},
        ErrorCase{"EmptyTool",
                  "ServiceControlTool=", "line 1: ServiceControlTool must not be empty"},
        ErrorCase{"TableNameWithQuote", "FleetReportTable=t` where 1; drop table x",
                  "line 1: FleetReportTable must be a plain table name (1 to 64 ASCII letters, "
                  "digits and underscores, not beginning with a digit), not \"t` where 1; drop "
                  "table x\""},
        ErrorCase{"TableNameWithDatabase", "FleetReportTable=mysql.user",
                  "line 1: FleetReportTable must be a plain table name (1 to 64 ASCII letters, "
                  "digits and underscores, not beginning with a digit), not \"mysql.user\""},
        ErrorCase{"CheckedValue", "CodePage=KLINGON", "line 1: unknown code page"},
        ErrorCase{"InvalidUtf8", "Usuario_BD_MySql=\xFF", "line 1: the line is not valid UTF-8"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

}  // namespace
}  // namespace cvb
