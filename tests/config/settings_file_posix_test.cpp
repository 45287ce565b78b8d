#include "config/settings_file.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "log/temp_dir.h"

namespace cvb {
namespace {

using testing_files::TempDir;
using testing_files::WriteAll;

class LoadSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = getenv(kSettingsEnvironment)) saved_ = old;
  }
  void TearDown() override {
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
    chmod(path.c_str(), mode);
    setenv(kSettingsEnvironment, path.c_str(), 1);
    return path;
  }
  std::string FailureOf() {
    try {
      (void)LoadSettings();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(no failure)";
  }

  TempDir dir_;
  std::optional<std::string> saved_;
};

TEST_F(LoadSettingsTest, MissingFileGivesDefaults) {
  setenv(kSettingsEnvironment, dir_.Path("absent.conf").c_str(), 1);
  const LoadedSettings loaded = LoadSettings();
  EXPECT_EQ(loaded.source, "(defaults)");
  EXPECT_EQ(loaded.settings.ProgramFilesDir, "/opt");
  EXPECT_EQ(loaded.settings.TimeScale, 1.0);
}

TEST_F(LoadSettingsTest, ReadsTheNamedFile) {
  const std::string path = Use("ProgramFilesDir=/srv/pf\nTimeScale=0.01\nCodePage=CP1252\n", 0644);
  const LoadedSettings loaded = LoadSettings();
  EXPECT_EQ(loaded.source, path);
  EXPECT_EQ(loaded.settings.ProgramFilesDir, "/srv/pf");
  EXPECT_EQ(loaded.settings.TimeScale, 0.01);
  EXPECT_EQ(loaded.settings.CodePage, "CP1252");
}

TEST_F(LoadSettingsTest, PasswordFileMustBeOwnersAlone) {
  struct Case {
    const char* text;
    mode_t mode;
    bool refused;
  };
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
      snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
      EXPECT_EQ(failure, "Settings file \"" + path +
                             "\": holds a password but can be read by group or others (mode " +
                             mode + "); make it readable by its owner alone: chmod 600 " + path);
      EXPECT_EQ(failure.find("segredo"), std::string::npos);
    } else {
      EXPECT_EQ(failure, "(no failure)") << c.text << " " << c.mode;
    }
  }
}

TEST_F(LoadSettingsTest, ErrorsNameTheFileAndTheLine) {
  const std::string path = Use("# demo\nTimeScale=2\n", 0644);
  EXPECT_EQ(FailureOf(), "Settings file \"" + path +
                             "\", line 2: TimeScale must be a number greater than 0 and at most 1 "
                             "(such as 0.01), not \"2\"");
  Use("\nCodePage=KLINGON-1\n", 0644);
  EXPECT_EQ(FailureOf(), "Settings file \"" + path +
                             "\", line 2: CodePage \"KLINGON-1\" is not a code page this system "
                             "knows (`iconv -l` lists them)");
}

TEST_F(LoadSettingsTest, NotARegularFile) {
  std::filesystem::create_directory(dir_.Path("conf.d"));
  setenv(kSettingsEnvironment, dir_.Path("conf.d").c_str(), 1);
  EXPECT_EQ(FailureOf(), "Settings file \"" + dir_.Path("conf.d") + "\": is not a regular file");
  ASSERT_EQ(mkfifo(dir_.Path("fifo").c_str(), 0600), 0);
  setenv(kSettingsEnvironment, dir_.Path("fifo").c_str(), 1);
  EXPECT_EQ(FailureOf(), "Settings file \"" + dir_.Path("fifo") + "\": is not a regular file");
}

TEST_F(LoadSettingsTest, UnreachablePathIsAnError) {
  WriteAll(dir_.Path("plain"), "x");
  setenv(kSettingsEnvironment, dir_.Path("plain/CvBackup_upt.conf").c_str(), 1);
  EXPECT_EQ(FailureOf(), "Settings file \"" + dir_.Path("plain/CvBackup_upt.conf") +
                             "\": cannot be opened: Not a directory");
}

}  // namespace
}  // namespace cvb
