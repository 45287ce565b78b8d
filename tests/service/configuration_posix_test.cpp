/*
 * Runs SetPathFolder against real files in a test folder and checks its three effects: the
 * published configuration, the activity log and the two timers. A test writes CVNCliente.ini, or
 * puts something unreadable in its place, calls SetPathFolder and then looks at all that it
 * changed. Bad lines inside a readable file are logged and passed over, while a file that cannot
 * be read ends the call with an exception. The clock stands still, so every log line carries the
 * same time and whole logs can be compared as text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "harness/client_config_sample.h"
#include "harness/service_on_fakes.h"

namespace cvb {
namespace {

using test::ReadAll;
using test::WriteAll;

// The service reading <dir>/Corvane/ServidorApl/CVNCliente.ini and logging
// into <dir>/.
class SetPathFolderTest : public testing::Test, protected test::ServiceOn<test::StillClock> {
 protected:
  std::string IniPath() const { return (dir_ / "Corvane/ServidorApl/CVNCliente.ini").string(); }
  TCorvaneSistemasBackup_upt& Service() { return *svc_; }
  // Gives the fields values that a failed read must leave alone.
  void PresetFields() {
    // Values no test file contains, so a field that was overwritten or emptied can be told from
    // one left alone.
    ClientConfig before;
    before.Entidade_ID = 5;
    before.Entidade_HTTP = "antes";
    before.Patch_BD_Backup = "antes";
    before.Str_Caminho_Pasta_Monitorar_EXE = "antes";
    before.Str_Caminho_Pasta_Monitorar_DB = "antes";
    Service().PublishConfig(before);
  }
  void ExpectFieldsUntouched() {
    const ClientConfig c = Service().Config();
    EXPECT_EQ(c.Entidade_ID, 5);
    EXPECT_EQ(c.Entidade_HTTP, "antes");
    EXPECT_EQ(c.Patch_BD_Backup, "antes");
    EXPECT_EQ(c.Str_Caminho_Pasta_Monitorar_EXE, "antes");
    EXPECT_EQ(c.Str_Caminho_Pasta_Monitorar_DB, "antes");
  }
  std::string FailureOfSetPathFolder() {
    try {
      Service().SetPathFolder();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    // Returned instead of failing here, so that a call that wrongly succeeds shows up in the
    // caller's comparison with the expected message.
    return "(no failure)";
  }
};

TEST_F(SetPathFolderTest, PublishesTheFieldsLogsFailuresAndEnablesBothTimers) {
  WriteAll(IniPath(), test::kSampleClientConfig);
  ASSERT_TRUE(Service().StartUpTimer().Enabled());
  ASSERT_FALSE(Service().Watchdog().Enabled());
  Service().SetPathFolder();
  EXPECT_TRUE(Service().StartUpTimer().Enabled());
  EXPECT_TRUE(Service().Watchdog().Enabled());
  const ClientConfig c = Service().Config();
  // The log below shows that '12a' was refused as a number, yet the code is 1234: a bad line does
  // not spoil the value from a good one.
  EXPECT_EQ(c.Entidade_ID, 1234);
  EXPECT_EQ(c.Entidade_HTTP, "SRVAPL01");
  EXPECT_EQ(c.Patch_BD_Backup, "srvbackup/3050:C:\\Dados\\Backup\\BACKUP.FDB");
  EXPECT_EQ(c.Str_Caminho_Pasta_Monitorar_EXE, "D:\\Repositorio/S36");
  EXPECT_EQ(c.Str_Caminho_Pasta_Monitorar_DB, "D:\\Repositorio/SCRIPTS/S36");
  EXPECT_EQ(ReadAll(LogPath()),
            "SetPathFolder-05/03/2024 - 14:07:09 <<'12a' is not a valid integer value>>\r\n"
            "SetPathFolder-05/03/2024 - 14:07:09 <<Coletando informações do CVNCliente.ini>>\r\n");
}

TEST_F(SetPathFolderTest, FailuresLoggedInLineOrderBeforeTheSummary) {
  WriteAll(IniPath(), "ENT_CODIGO=\nREPOSITORIO=/repo\nENT_CODIGO=$\nENT_CODIGO=-3\n");
  Service().SetPathFolder();
  // The empty value and '$' are refused without ending the read, so -3 from the last line is still
  // taken; a negative code is valid.
  EXPECT_EQ(Service().Config().Entidade_ID, -3);
  // The monitored folder is derived, not read: REPOSITORIO=/repo gives /repo plus /SCRIPTS/S36.
  EXPECT_EQ(Service().Config().Str_Caminho_Pasta_Monitorar_DB, "/repo/SCRIPTS/S36");
  EXPECT_EQ(ReadAll(LogPath()),
            "SetPathFolder-05/03/2024 - 14:07:09 <<'' is not a valid integer value>>\r\n"
            "SetPathFolder-05/03/2024 - 14:07:09 <<'$' is not a valid integer value>>\r\n"
            "SetPathFolder-05/03/2024 - 14:07:09 <<Coletando informações do CVNCliente.ini>>\r\n");
}

// A file of bad lines up to the size limit (it once wrote 86 MB of log lines
// at one start): the first failures are logged, then one line with the
// count of the rest, then the summary.
TEST_F(SetPathFolderTest, AFileOfBadLinesLogsTheFirstFailuresAndACount) {
  std::string file;
  // Each line is 11 + 60 + 1 = 72 bytes and its value is never a number, so every line is one
  // failure.
  const std::string bad = "ENT_CODIGO=" + std::string(60, 'x') + "\n";
  while (file.size() + bad.size() <= kMaxConfigFileSize) file += bad;
  // Exact, because the file consists of whole copies of the same line.
  const std::size_t lines = file.size() / bad.size();
  WriteAll(IniPath(), file);
  Service().SetPathFolder();
  const std::string log = ReadAll(LogPath());
  std::size_t count = 0;
  for (auto p = log.find("\r\n"); p != std::string::npos; p = log.find("\r\n", p + 2)) ++count;
  // The two extra lines are the count of left-out failures and the summary.
  EXPECT_EQ(count, kMaxKeptLineFailures + 2);
  EXPECT_LT(log.size(), 8u * 1024u);
  EXPECT_NE(log.find("<<" + LeftOutFailuresText(lines - kMaxKeptLineFailures) +
                     ">>\r\n"
                     "SetPathFolder-05/03/2024 - 14:07:09 <<Coletando informações do "
                     "CVNCliente.ini>>\r\n"),
            std::string::npos)
      << log.substr(log.size() > 600 ? log.size() - 600 : 0);
}

TEST_F(SetPathFolderTest, FileWithoutKeysEmptiesTextFieldsAndKeepsTheCode) {
  PresetFields();
  WriteAll(IniPath(), "[Geral]\nOUTRA=1\n");
  Service().SetPathFolder();
  // Missing keys are not a failure: the call runs to its end and still enables the watchdog.
  EXPECT_TRUE(Service().Watchdog().Enabled());
  const ClientConfig c = Service().Config();
  EXPECT_EQ(c.Entidade_ID, 5);
  EXPECT_EQ(c.Entidade_HTTP, "");
  EXPECT_EQ(c.Str_Caminho_Pasta_Monitorar_EXE, "");
  EXPECT_EQ(ReadAll(LogPath()),
            "SetPathFolder-05/03/2024 - 14:07:09 <<Coletando informações do CVNCliente.ini>>\r\n");
}

// A file that cannot be read leaves SetPathFolder before it touches any field,
// and nothing is logged.
TEST_F(SetPathFolderTest, UnreadableFileFailsAndTouchesNothing) {
  const struct {
    const char* name;
    void (*prepare)(const std::string& ini);
    const char* expected;  // after the quoted path
  } cases[] = {
      {"Missing", [](const std::string&) {}, "Cannot open file \"%s\". No such file or directory"},
      {"Directory", [](const std::string& ini) { std::filesystem::create_directory(ini); },
       "Cannot read file \"%s\". Is a directory"},
      {"EndlessDevice",
       [](const std::string& ini) { std::filesystem::create_symlink("/dev/zero", ini); },
       "Cannot read file \"%s\". The file is larger than 16 MiB"},
  };
  // This timer starts out enabled, so it is turned off first; otherwise a failed call that enabled
  // it would go unnoticed.
  Service().StartUpTimer().SetEnabled(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left. For the symbolic link this removes the link itself, not
    // the device it points to.
    std::filesystem::remove_all(IniPath());
    c.prepare(IniPath());
    PresetFields();
    std::string expected = c.expected;
    expected.replace(expected.find("%s"), 2, IniPath());
    EXPECT_EQ(FailureOfSetPathFolder(), expected);
    ExpectFieldsUntouched();
    EXPECT_FALSE(std::filesystem::exists(LogPath()));
    EXPECT_FALSE(Service().StartUpTimer().Enabled());
    EXPECT_FALSE(Service().Watchdog().Enabled());
  }
}

TEST_F(SetPathFolderTest, LogFailureEscapes) {
  WriteAll(IniPath(), "ENT_CODIGO=7\n");
  // A folder in the log's place cannot be opened for writing. The configuration file is readable,
  // so the exception can only come from logging.
  std::filesystem::create_directory(LogPath());
  EXPECT_THROW(Service().SetPathFolder(), LogError);
}

}  // namespace
}  // namespace cvb
