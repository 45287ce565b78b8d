// The settings file on Windows: its default place, and the refusal of a file
// holding a password that others can read.  Wine keeps of a file's security
// only what maps onto Unix mode bits (SYSTEM, the owner, Everyone), so the
// decision itself is tested on security descriptors built in memory, and the
// real file only for "Everyone can read" against "SYSTEM and Administrators".
#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include "base/owner_win.h"
#include "base/wide_win.h"
#include "config/settings_file_win.h"
#include "win/win_fixture.h"

namespace cvb {
namespace {

// One security descriptor as SDDL text and the verdict expected from FindOtherReader. The two
// reader fields are compared only when the row is refused, so accepted rows leave them empty.
struct DaclCase {
  const char* name;
  const wchar_t* sddl;  // owner and DACL
  bool refused;
  const char* reader_sid;
  const char* reader_name;
};

// Needs no fixture state, because the descriptors live in memory and no file is touched.
class Dacl : public ::testing::TestWithParam<DaclCase> {};

TEST_P(Dacl, PasswordFileReadableOnlyBySystemAdministratorsAndOwner) {
  const DaclCase& c = GetParam();
  // Owns the descriptor. The dacl and owner pointers fetched below point into this block, so it
  // must outlive the call to FindOtherReader.
  const LocalMemory<void> sd = test::SecurityDescriptor(c.sddl);
  ASSERT_TRUE(sd) << GetLastError();
  // Windows reports "has a DACL" apart from the pointer: present with a null pointer means no
  // restriction at all, which NoDaclAtAllLetsEveryoneRead covers.
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted));
  ASSERT_TRUE(GetSecurityDescriptorOwner(sd.get(), &owner, &defaulted));
  OtherReader reader;
  EXPECT_EQ(FindOtherReader(present, dacl, owner, reader), c.refused);
  if (c.refused) {
    EXPECT_EQ(reader.sid, c.reader_sid);
    EXPECT_EQ(reader.name, c.reader_name);
  }
}

// In the SDDL, SY is SYSTEM, BA Administrators, WD Everyone, BU Users and AU Authenticated Users.
// Generic rights (GR, GA) count as reading just as file rights (FA, FR) do, while FW alone does
// not. An IO entry applies only to children, and a D entry grants nothing, so neither makes a
// reader. In AnotherAccount the SID has no account name, so the SID is expected as the name as
// well.
INSTANTIATE_TEST_SUITE_P(
    Cases, Dacl,
    ::testing::Values(
        DaclCase{"SystemAndAdministrators", L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)", false, "", ""},
        DaclCase{"OwnerToo", L"O:S-1-5-21-1-2-3-1001D:P(A;;FA;;;SY)(A;;FR;;;S-1-5-21-1-2-3-1001)",
                 false, "", ""},
        DaclCase{"Everyone", L"O:BAD:(A;;FA;;;SY)(A;;FR;;;WD)", true, "S-1-1-0", "Everyone"},
        DaclCase{"Users", L"O:BAD:(A;;FA;;;SY)(A;;0x1200a9;;;BU)", true, "S-1-5-32-545", "Users"},
        DaclCase{"AuthenticatedUsersGenericRead", L"O:BAD:(A;;GR;;;AU)", true, "S-1-5-11",
                 "Authenticated Users"},
        DaclCase{"AnotherAccount", L"O:BAD:(A;;FA;;;SY)(A;;GA;;;S-1-5-21-1-2-3-1002)", true,
                 "S-1-5-21-1-2-3-1002", "S-1-5-21-1-2-3-1002"},
        DaclCase{"WriteOnlyIsNoReading", L"O:BAD:(A;;FW;;;WD)", false, "", ""},
        DaclCase{"InheritOnlyIsNotTheFilesOwn", L"O:BAD:(A;OICIIO;FR;;;WD)", false, "", ""},
        DaclCase{"DenyEntryGrantsNothing", L"O:BAD:(D;;FA;;;WD)(A;;FA;;;SY)", false, "", ""},
        DaclCase{"EmptyDaclLetsNobodyRead", L"O:BAD:P", false, "", ""}),
    [](const ::testing::TestParamInfo<DaclCase>& info) { return info.param.name; });

// A null DACL is the opposite of the empty one in the table: no list grants everyone full access,
// an empty list grants nobody any.
TEST(Dacl, NoDaclAtAllLetsEveryoneRead) {
  OtherReader reader;
  EXPECT_TRUE(FindOtherReader(TRUE, nullptr, nullptr, reader));
  EXPECT_EQ(reader.sid, "S-1-1-0");
  EXPECT_EQ(reader.name, "Everyone");
}

// The path has a blank, so it must be quoted in both halves. SIDs with a leading asterisk keep the
// command working where Windows translates the group names. The second half removes the reader's
// own explicit grant, which /inheritance:r does not touch, and runs only if the first succeeded.
TEST(RestrictCommand, LeavesTheFileToSystemAndAdministratorsAndDropsTheReader) {
  EXPECT_EQ(RestrictCommand("C:\\Dados\\a b.conf", {"S-1-1-0", "Everyone"}),
            "icacls \"C:\\Dados\\a b.conf\" /inheritance:r /grant:r *S-1-5-18:F "
            "*S-1-5-32-544:F && icacls \"C:\\Dados\\a b.conf\" /remove:g *S-1-1-0");
}

TEST(SettingsFolder, DefaultIsUnderProgramData) {
  wchar_t data[MAX_PATH];
  // The call returns 0 when the variable is missing, and data would then be unset, so the test
  // stops here.
  ASSERT_GT(GetEnvironmentVariableW(L"ProgramData", data, MAX_PATH), 0u);
  EXPECT_EQ(DefaultSettingsFolder(), Narrow(data) + "\\CvBackup_upt");
}

// A real file named by CVBACKUP_UPT_SETTINGS.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEnvironmentVariableW(L"CVBACKUP_UPT_SETTINGS", Widen(path_.string()).c_str());
  }
  // Passing null deletes the variable, so the next test starts without it.
  void TearDown() override { SetEnvironmentVariableW(L"CVBACKUP_UPT_SETTINGS", nullptr); }
  // The SDDL here carries only a DACL, with no owner part as in the table above. Call it after the
  // file is written, since it acts on the file itself.
  void Protect(const wchar_t* sddl) { EXPECT_TRUE(test::SetDacl(path_, sddl)) << GetLastError(); }
  test::TempDir dir_;
  // Must stay below dir_, because members are initialised in the order of their declaration and
  // this one uses dir_.
  std::filesystem::path path_ = dir_.path() / "CvBackup_upt.conf";
};

// Nothing is written to path_, so the variable names an absent file. Here that yields the
// defaults, whereas the POSIX loader raises an error.
TEST_F(SettingsFile, MissingFileMeansDefaults) {
  const LoadedSettings loaded = LoadSettings();
  EXPECT_EQ(loaded.source, "(defaults)");
  EXPECT_EQ(loaded.settings.Usuario_BD_Backup, "SYSDBA");
}

TEST_F(SettingsFile, PasswordReadableByEveryoneIsRefusedWithTheCommandThatFixesIt) {
  // A file made with the default security reads back, under Wine, as
  // readable by Everyone.
  test::WriteAll(path_, "Senha_BD_Backup=segredo\nTimeScale=0.5\n");
  // The P flag blocks inherited entries, so the file has just these three, and the last one lets
  // Everyone read.
  Protect(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;WD)");
  try {
    LoadSettings();
    FAIL() << "not refused";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("holds a password but can be read by Everyone (S-1-1-0)"),
              std::string::npos)
        << text;
    // The message must contain the very command that RestrictCommand builds for this file and
    // reader, so the two cannot drift apart.
    EXPECT_NE(text.find(RestrictCommand(path_.string(), {"S-1-1-0", "Everyone"})),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("segredo"), std::string::npos);
  }
}

// The same text as in the refused case with only the Everyone entry gone, so the DACL alone
// decides.
TEST_F(SettingsFile, PasswordFileOfSystemAndAdministratorsIsRead) {
  test::WriteAll(path_, "Senha_BD_Backup=segredo\nTimeScale=0.5\n");
  Protect(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)");
  const LoadedSettings loaded = LoadSettings();
  EXPECT_EQ(loaded.source, path_.string());
  EXPECT_EQ(loaded.settings.Senha_BD_Backup, "segredo");
  EXPECT_EQ(loaded.settings.TimeScale, 0.5);
}

// The file keeps its default security, which under Wine reads as open to Everyone. Loading still
// succeeds, as the check applies only when a password is set.
TEST_F(SettingsFile, NoPasswordNoSecurityCheck) {
  test::WriteAll(path_, "Usuario_BD_Backup=backup\nCodePage=1252\n");
  EXPECT_EQ(LoadSettings().settings.Usuario_BD_Backup, "backup");
}

TEST_F(SettingsFile, AnUnknownCodePageNamesTheLine) {
  test::WriteAll(path_, "CodePage=utf-8\n");
  EXPECT_THROW(LoadSettings(), std::runtime_error);
}

// One line of a settings file, with a part of the message expected when it is refused.
struct LibrarySettingCase {
  const char* name;
  const char* line;
  const char* refusal;  // empty: taken
};

class LibrarySetting : public SettingsFile,
                       public ::testing::WithParamInterface<LibrarySettingCase> {};

// A client library is named by its full path: a bare name or a relative
// path would let a search, and with it the current folder, choose the file.
TEST_P(LibrarySetting, OnlyAFullPathIsTaken) {
  const LibrarySettingCase& c = GetParam();
  test::WriteAll(path_, std::string(c.line) + "\n");
  if (*c.refusal == '\0') {
    const Settings settings = LoadSettings().settings;
    const std::string line = c.line;
    // Splits at the first equals sign, so the expected value comes from the row itself;
    // EmptyMeansTheSearch gives an empty string.
    const std::string value = line.substr(line.find('=') + 1);
    // rfind with position 0 matches only at the start, so this asks whether the line begins with
    // "Firebird" and picks the field to compare.
    EXPECT_EQ(line.rfind("Firebird", 0) == 0 ? settings.FirebirdClientLibrary
                                             : settings.MySqlClientLibrary,
              value);
    return;
  }
  try {
    LoadSettings();
    FAIL() << "not refused";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("line 1"), std::string::npos) << e.what();
  }
}

// The last two refused rows look absolute but are not: "\lib\..." depends on the current drive,
// and "C:fbclient.dll" on the current folder of drive C. A UNC path names its server and share, so
// it is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, LibrarySetting,
    ::testing::Values(
        LibrarySettingCase{"DrivePath", "FirebirdClientLibrary=C:\\Firebird\\fbclient.dll", ""},
        LibrarySettingCase{"UncPath", "MySqlClientLibrary=\\\\srv\\lib\\libmariadb.dll", ""},
        LibrarySettingCase{"EmptyMeansTheSearch", "FirebirdClientLibrary=", ""},
        LibrarySettingCase{"BareName", "FirebirdClientLibrary=fbclient.dll",
                           "FirebirdClientLibrary must be the full path of the library"},
        LibrarySettingCase{"RelativePath", "MySqlClientLibrary=lib\\libmariadb.dll",
                           "MySqlClientLibrary must be the full path of the library"},
        LibrarySettingCase{"RootOfTheCurrentDrive", "MySqlClientLibrary=\\lib\\libmariadb.dll",
                           "MySqlClientLibrary must be the full path of the library"},
        LibrarySettingCase{"DriveRelative", "FirebirdClientLibrary=C:fbclient.dll",
                           "FirebirdClientLibrary must be the full path of the library"}),
    [](const ::testing::TestParamInfo<LibrarySettingCase>& info) { return info.param.name; });

}  // namespace
}  // namespace cvb
