// The code page and regional formats as Windows gives them.  The tests run in
// the pt_BR locale (scripts/windows/test.sh): ANSI code page 1252, short
// date dd/MM/yyyy, long time HH:mm:ss.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "harness/still_clock.h"
#include "log/activity_log.h"
#include "log/system_text.h"
#include "win/win_fixture.h"

namespace cvb {
namespace {

// Stops a test before its body when the user locale or ANSI code page is not the expected one,
// since a fatal assertion in SetUp skips the body. A wrong setup then shows as such, not as
// puzzling byte differences.
class PtBrLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH);
    ASSERT_STREQ(name, L"pt-BR") << "run under LANG=pt_BR.UTF-8 (scripts/windows/test.sh)";
    ASSERT_EQ(GetACP(), 1252u);
  }
};

TEST_F(PtBrLocale, LinesAreWrittenInTheAnsiCodePageWithItsReplacement) {
  auto codec = MakeSystemCodec("");
  // Code page 1252 has the euro sign at 80 but no Ж, which becomes a question mark. The literal is
  // split because the e of "es" would otherwise join the hex escape before it.
  EXPECT_EQ(codec->EncodeAnsi("informações €Ж"),
            "informa\xE7\xF5"
            "es \x80?");
  EXPECT_EQ(codec->DecodeAnsi("informa\xE7\xF5"
                              "es \x80"),
            "informações €");
}

TEST_F(PtBrLocale, ANamedCodePageIsUsedAndAnUnknownOneRefused) {
  // Code pages are named by number here, and a name such as utf-8 is refused, unlike in the POSIX
  // tests.
  EXPECT_EQ(MakeSystemCodec("1251")->EncodeAnsi("Ж"), "\xC6");
  EXPECT_THROW(MakeSystemCodec("utf-8"), std::runtime_error);
  EXPECT_THROW(MakeSystemCodec("99999"), std::runtime_error);
}

TEST_F(PtBrLocale, ShortDateAndLongTimeFollowTheRegionalSettings) {
  auto regional = MakeSystemRegional();
  LocalTime t{2026, 12, 7, 16, 5, 6, 0, 1};
  EXPECT_EQ(regional->ShortDate(t), "07/12/2026");
  EXPECT_EQ(regional->LongTime(t), "16:05:06");
  // A one-digit hour shows that the leading zero is kept.
  t.hour = 4;
  EXPECT_EQ(regional->LongTime(t), "04:05:06");
}

TEST_F(PtBrLocale, ActivityLogLineBesideTheExecutableInCp1252WithCrLf) {
  test::TempDir dir;
  test::StillClock clock(LocalTime{2024, 3, 5, 14, 7, 9, 0, 2});
  auto codec = MakeSystemCodec("");
  auto regional = MakeSystemRegional();
  ActivityLog log(dir.Dir(), clock, *codec, *regional, "", SystemFiles());
  log.Write("SetPathFolder", "Coletando informações do CVNCliente.ini");
  // Read while the log object still exists, so the line must have reached the file by the time
  // Write returns. The expected bytes join the operation, the regional date and time, and the
  // message in code page 1252.
  EXPECT_EQ(test::ReadAll(dir.path() / "LOG_CvBackup_upt.txt"),
            "SetPathFolder-05/03/2024 - 14:07:09 <<Coletando informa\xE7\xF5"
            "es do CVNCliente.ini>>\r\n");
}

}  // namespace
}  // namespace cvb
