/*
 * Exercises LoadSettings on real files and folders: where the path comes from, which modes, owners
 * and file types it refuses, and what its messages say. The tests steer it through one environment
 * variable, which the shared fixture saves, repoints into a temporary folder and restores. A
 * typical test writes a file, sets its mode, then compares either the loaded values or the text of
 * the exception with an exact message. The parameterised suite builds a file and its folder from a
 * table row and fills the row's placeholders before comparing. Cases that hand something to
 * another uid depend on root.
 */
#include "config/settings_file.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "harness/child_process.h"
#include "harness/temp_dir.h"

namespace cvb {
namespace {

using test::TempDir;
using test::WriteAll;

// Keeps the process-wide environment variable from leaking between tests. Tests set it freely,
// because TearDown puts back whatever SetUp found.
class LoadSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string at once, since the pointer from getenv may go stale as
    // soon as a test calls setenv.
    if (const char* old = getenv(kSettingsEnvironment)) saved_ = old;
  }
  void TearDown() override {
    // An unset variable and one set to the empty string are told apart by the optional, so each is
    // restored as it was.
    if (saved_) {
      setenv(kSettingsEnvironment, saved_->c_str(), 1);
    } else {
      unsetenv(kSettingsEnvironment);
    }
  }
  // Writes the settings file with `mode` and points the variable at it.
  std::string Use(const std::string& text, mode_t mode) {
    const std::string path = dir_.Path("CvBackup_upt.conf");
    WriteAll(path, text);
    // The mode is set after writing and by chmod, which the umask does not touch, so 0644 or 0604
    // arrives exactly as asked.
    chmod(path.c_str(), mode);
    setenv(kSettingsEnvironment, path.c_str(), 1);
    return path;
  }
  // Turns the outcome into a string so that success and refusal can both be checked with one
  // EXPECT_EQ. Only std::runtime_error is caught; another kind of exception escapes and fails the
  // test.
  std::string FailureOf() {
    try {
      (void)LoadSettings();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(no failure)";
  }

  TempDir dir_;
  // Empty when the variable was not set before the test.
  std::optional<std::string> saved_;
};

// A file that the environment names must be there; only the default path
// may be missing (every default then).
TEST_F(LoadSettingsTest, NamedFileMissingIsAnErrorTheDefaultMayBeMissing) {
  // Two ways to be missing: a file absent from a folder that exists, and a file whose folder is
  // absent too. Both must give the same message, not a bare system error for the second.
  for (const char* name : {"absent.conf", "absent-folder/CvBackup_upt.conf"}) {
    setenv(kSettingsEnvironment, dir_.Path(name).c_str(), 1);
    EXPECT_EQ(FailureOf(), "Settings file \"" + dir_.Path(name) +
                               "\": does not exist (named by CVBACKUP_UPT_SETTINGS); create it, "
                               "or unset CVBACKUP_UPT_SETTINGS for the default " +
                               kDefaultSettingsPath);
  }
  unsetenv(kSettingsEnvironment);
  struct stat st {};
  // A real file at the default path would be read and could change the values below, so the rest
  // runs only where there is none.
  if (stat(kDefaultSettingsPath, &st) == 0) GTEST_SKIP() << "this machine has the default file";
  const LoadedSettings loaded = LoadSettings();
  // This text in place of a path tells the caller that no file was read.
  EXPECT_EQ(loaded.source, "(defaults)");
  EXPECT_EQ(loaded.settings.ProgramFilesDir, "/opt");
  EXPECT_EQ(loaded.settings.TimeScale, 1.0);
}

// Every folder above the file's own is checked as well: whoever can replace
// one of them can put other settings in the file's place.
TEST_F(LoadSettingsTest, AFolderAboveTheFilesFolderThatOthersControlIsRefused) {
  // The chain is upper/conf/CvBackup_upt.conf. Only upper is changed below, so a refusal shows
  // that the check climbs past the file's own folder.
  const std::string upper = dir_.Path("upper");
  const std::string path = upper + "/conf/CvBackup_upt.conf";
  std::filesystem::create_directories(upper + "/conf");
  WriteAll(path, "TimeScale=0.5\n");
  chmod(path.c_str(), 0600);
  setenv(kSettingsEnvironment, path.c_str(), 1);
  // First shows that the untouched chain is accepted; otherwise a later refusal could come from
  // somewhere above upper.
  ASSERT_EQ(FailureOf(), "(no failure)");

  ASSERT_EQ(chown(upper.c_str(), 65534, 65534), 0);
  EXPECT_EQ(FailureOf(), "Settings file \"" + path + "\": \"" + path +
                             "\" cannot be trusted: the folder \"" + upper +
                             "\" belongs to uid 65534, neither root nor the service's account, "
                             "who can put another file in its place: chown root " +
                             upper);
  // Its owner swaps the folder for a link to nowhere: no silent defaults.
  std::filesystem::rename(upper + "/conf", upper + "/old");
  // upper/gone is never created, so opening the path fails as if the file did not exist. Because
  // the variable names the file, that has to stay an error.
  std::filesystem::create_directory_symlink(upper + "/gone", upper + "/conf");
  EXPECT_NE(FailureOf().find("does not exist (named by CVBACKUP_UPT_SETTINGS)"), std::string::npos);
  // Removes the link itself, not what it points to, which frees the name conf for the real folder
  // to come back.
  std::filesystem::remove(upper + "/conf");
  std::filesystem::rename(upper + "/old", upper + "/conf");

  // Ownership goes back to root first, so that the mode alone is at fault in the next step. 0775
  // gives the group write permission, which is enough for a refusal.
  ASSERT_EQ(chown(upper.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(upper.c_str(), 0775), 0);
  EXPECT_EQ(FailureOf(), "Settings file \"" + path + "\": \"" + path +
                             "\" cannot be trusted: the folder \"" + upper +
                             "\" can be written by group or others (mode 0775), who can put "
                             "another file in its place: chmod go-w " +
                             upper);
}

TEST_F(LoadSettingsTest, ReadsTheNamedFile) {
  // Mode 0644 is fine here because the text holds no password; compare
  // PasswordFileMustBeOwnersAlone.
  const std::string path = Use("ProgramFilesDir=/srv/pf\nTimeScale=0.01\nCodePage=CP1252\n", 0644);
  const LoadedSettings loaded = LoadSettings();
  EXPECT_EQ(loaded.source, path);
  EXPECT_EQ(loaded.settings.ProgramFilesDir, "/srv/pf");
  EXPECT_EQ(loaded.settings.TimeScale, 0.01);
  EXPECT_EQ(loaded.settings.CodePage, "CP1252");
  EXPECT_EQ(loaded.settings.FirebirdClientLibrary, "");  // the usual names
  EXPECT_EQ(loaded.settings.MySqlClientLibrary, "");
}

// A client library is named by its full path: a relative one would be found
// from the current folder.
TEST_F(LoadSettingsTest, ClientLibrariesAreNamedByTheirFullPath) {
  Use("FirebirdClientLibrary=/opt/firebird/lib/libfbclient.so\nMySqlClientLibrary=/x/libm.so\n",
      0644);
  const LoadedSettings loaded = LoadSettings();
  EXPECT_EQ(loaded.settings.FirebirdClientLibrary, "/opt/firebird/lib/libfbclient.so");
  EXPECT_EQ(loaded.settings.MySqlClientLibrary, "/x/libm.so");
  const std::string path = Use("MySqlClientLibrary=lib/libmariadb.so.3\n", 0644);
  EXPECT_EQ(FailureOf(), "Settings file \"" + path +
                             "\", line 1: MySqlClientLibrary must be the full path of the library "
                             "(such as /usr/lib/x86_64-linux-gnu/libmariadb.so.3), not "
                             "\"lib/libmariadb.so.3\"");
}

TEST_F(LoadSettingsTest, PasswordFileMustBeOwnersAlone) {
  // One file text with one mode, and whether loading must refuse the pair.
  struct Case {
    const char* text;
    mode_t mode;
    bool refused;
  };
  // 0640 adds reading by the group and 0604 reading by others, and either one alone is refused.
  // The last row has the password's name with an empty value, which counts as holding no password,
  // so 0644 passes.
  const Case cases[] = {
      {"Senha_BD_MySql=segredo\n", 0644, true},
      {"Senha_BD_Backup=masterkey\n", 0640, true},
      {"Senha_BD_MySql=segredo\n", 0604, true},
      {"Senha_BD_MySql=segredo\n", 0600, false},
      {"Senha_BD_MySql=segredo\n", 0400, false},
      {"Senha_BD_MySql=\nUsuario_BD_MySql=u\n", 0644, false},
  };
  for (const Case& c : cases) {
    const std::string path = Use(c.text, c.mode);
    const std::string failure = FailureOf();
    if (c.refused) {
      char mode[8];
      // Prints four octal digits, as the message does: 0640 becomes "0640", five bytes with the
      // terminator.
      snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
      EXPECT_EQ(failure, "Settings file \"" + path +
                             "\": holds a password but can be read by group or others (mode " +
                             mode + "); make it readable by its owner alone: chmod 600 " + path);
      // The message may name the file and the mode but must not repeat the password, since errors
      // tend to end up in logs.
      EXPECT_EQ(failure.find("segredo"), std::string::npos);
    } else {
      EXPECT_EQ(failure, "(no failure)") << c.text << " " << c.mode;
    }
  }
}

// Whoever can write the settings file or replace it in its folder chooses the
// service-control tool, which runs with the service's rights: such a file is
// refused, and the message names the file and the fix.  (Owners other than
// the test's own account can be set only by root.)
struct WriterCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits or underscores.
  const char* name;
  mode_t file_mode;
  mode_t folder_mode;
  uid_t file_owner;      // kSelf: the test's account
  uid_t folder_owner;    // kSelf: the test's account
  const char* expected;  // empty: accepted; %f: the file, %d: the folder, %u: our uid
};
// A marker meaning "leave the owner alone"; the test compares against it and skips the chown.
constexpr uid_t kSelf = static_cast<uid_t>(-1);
using test::kNobody;

// Joins the environment handling of LoadSettingsTest with a table row per test.
class SettingsWriters : public LoadSettingsTest, public testing::WithParamInterface<WriterCase> {};

TEST_P(SettingsWriters, OnlyTheServicesAccountMayWriteTheFileOrItsFolder) {
  const WriterCase& c = GetParam();
  // Skips before anything is created, so a run without root still covers the rows that differ only
  // in mode.
  if ((c.file_owner != kSelf || c.folder_owner != kSelf) && geteuid() != 0) {
    GTEST_SKIP() << "changing an owner needs root";
  }
  const std::string folder = dir_.Path("etc");
  std::filesystem::create_directory(folder);
  const std::string path = folder + "/CvBackup_upt.conf";
  // The text has both a tool and a password. The refused file modes 0622 and 0620 grant writing
  // but not reading, so the refusal comes from the write check and not from the password check.
  WriteAll(path, "ServiceControlTool=/bin/true\nSenha_BD_MySql=segredo\n");
  ASSERT_EQ(chmod(path.c_str(), c.file_mode), 0);
  // Set by chmod and not at creation, because the umask would strip bits from a mode such as 0777.
  ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
  if (c.file_owner != kSelf) {
    // A group of -1 tells chown to keep the group, so only the owner differs from the accepted
    // rows.
    ASSERT_EQ(chown(path.c_str(), c.file_owner, -1), 0);
  }
  if (c.folder_owner != kSelf) {
    ASSERT_EQ(chown(folder.c_str(), c.folder_owner, -1), 0);
  }
  setenv(kSettingsEnvironment, path.c_str(), 1);

  std::string expected = c.expected;
  // Replaces every occurrence of a mark, as some messages name the folder twice. The search
  // restarts from the beginning each time, so the text put in must not contain the mark itself or
  // the loop would not end.
  const auto put = [&expected](const std::string& mark, const std::string& text) {
    for (std::size_t at; (at = expected.find(mark)) != std::string::npos;) {
      expected.replace(at, mark.size(), text);
    }
  };
  put("%f", path);
  put("%d", folder);
  put("%u", std::to_string(geteuid()));
  if (expected.empty()) {
    EXPECT_EQ(FailureOf(), "(no failure)");
  } else {
    EXPECT_EQ(FailureOf(), "Settings file \"" + path + "\": " + expected);
  }
}

// The first two rows are accepted, and the others each spoil one thing: the file's mode, its
// owner, the folder's mode or the folder's owner. FolderLikeTmp has the sticky bit, which normally
// stops users from replacing each other's files, yet 1777 is refused just like 0777.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsWriters,
    testing::Values(
        WriterCase{"OwnersAlone", 0600, 0700, kSelf, kSelf, ""},
        WriterCase{"ReadOnlyInAReadableFolder", 0400, 0755, kSelf, kSelf, ""},
        WriterCase{"WritableByGroupAndOthers", 0622, 0700, kSelf, kSelf,
                   "can be written by group or others (mode 0622); whoever writes it chooses "
                   "the tool the service runs: chmod go-w %f"},
        WriterCase{"WritableByGroup", 0620, 0700, kSelf, kSelf,
                   "can be written by group or others (mode 0620); whoever writes it chooses "
                   "the tool the service runs: chmod go-w %f"},
        WriterCase{"OwnedByNobody", 0600, 0700, kNobody, kSelf,
                   "is owned by uid 65534, not by the service's account (uid %u); whoever owns "
                   "it chooses the tool the service runs: chown %u %f"},
        WriterCase{"FolderWritableByOthers", 0600, 0777, kSelf, kSelf,
                   "its folder \"%d\" can be written by group or others (mode 0777), who can "
                   "replace the file: chmod go-w %d, or keep the settings in a folder of their "
                   "own"},
        WriterCase{"FolderLikeTmp", 0600, 01777, kSelf, kSelf,
                   "its folder \"%d\" can be written by group or others (mode 1777), who can "
                   "replace the file: chmod go-w %d, or keep the settings in a folder of their "
                   "own"},
        WriterCase{"FolderOwnedByNobody", 0600, 0700, kSelf, kNobody,
                   "its folder \"%d\" is owned by uid 65534, neither root nor the service's "
                   "account; whoever owns it can replace the file: chown %u %d"}),
    [](const auto& info) { return std::string(info.param.name); });

// A link in the file's place is refused: the folder checked must be the one
// that holds the file read.
TEST_F(LoadSettingsTest, SymbolicLinkInTheFilesPlaceIsRefused) {
  // The target would be accepted under its own name, being a regular file with mode 0600, so the
  // link is the only reason left for the refusal.
  const std::string target = Use("TimeScale=0.5\n", 0600);
  const std::string link = dir_.Path("link.conf");
  std::filesystem::create_symlink(target, link);
  setenv(kSettingsEnvironment, link.c_str(), 1);
  EXPECT_EQ(FailureOf(),
            "Settings file \"" + link + "\": is a symbolic link; name the file itself");
}

TEST_F(LoadSettingsTest, ErrorsNameTheFileAndTheLine) {
  const std::string path = Use("# demo\nTimeScale=2\n", 0644);
  EXPECT_EQ(FailureOf(), "Settings file \"" + path +
                             "\", line 2: TimeScale must be a number greater than 0 and at most 1 "
                             "(such as 0.01), not \"2\"");
  // An empty line counts too. The syntax is right here, and the value fails only because the
  // system has no such code page.
  Use("\nCodePage=KLINGON-1\n", 0644);
  EXPECT_EQ(FailureOf(), "Settings file \"" + path +
                             "\", line 2: CodePage \"KLINGON-1\" is not a code page this system "
                             "knows (`iconv -l` lists them)");
}

TEST_F(LoadSettingsTest, NotARegularFile) {
  std::filesystem::create_directory(dir_.Path("conf.d"));
  setenv(kSettingsEnvironment, dir_.Path("conf.d").c_str(), 1);
  EXPECT_EQ(FailureOf(), "Settings file \"" + dir_.Path("conf.d") + "\": is not a regular file");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
  // loader has to recognise it without waiting, or this test would hang.
  ASSERT_EQ(mkfifo(dir_.Path("fifo").c_str(), 0600), 0);
  setenv(kSettingsEnvironment, dir_.Path("fifo").c_str(), 1);
  EXPECT_EQ(FailureOf(), "Settings file \"" + dir_.Path("fifo") + "\": is not a regular file");
}

TEST_F(LoadSettingsTest, UnreachablePathIsAnError) {
  // A plain file stands where the path needs a folder, so the system reports "Not a directory"
  // rather than a missing file. The two must stay distinct in the messages.
  WriteAll(dir_.Path("plain"), "x");
  setenv(kSettingsEnvironment, dir_.Path("plain/CvBackup_upt.conf").c_str(), 1);
  EXPECT_EQ(FailureOf(), "Settings file \"" + dir_.Path("plain/CvBackup_upt.conf") +
                             "\": cannot be opened: Not a directory");
}

}  // namespace
}  // namespace cvb
