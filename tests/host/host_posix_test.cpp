// The real executable: start, stop, start failure, install, uninstall, check.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "base/owner_posix.h"
#include "base/version.h"
#include "harness/child_process.h"
#include "harness/client_config_sample.h"
#include "harness/service_sandbox.h"

namespace cvb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::ReadFile;
using test::WaitFor;
using test::WriteFile;

constexpr const char* kIniRelative = "/opt/Corvane/ServidorApl/CVNCliente.ini";

// A datagram socket in the role of systemd's notification socket; `path` is
// a file name, or an abstract name after '@' (as NOTIFY_SOCKET gives either).
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    socklen_t length = sizeof addr;
    if (path.starts_with("@")) {
      addr.sun_path[0] = '\0';
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    }
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), length) != 0) ADD_FAILURE() << path;
  }
  // The next message about the service's state (READY=1, STOPPING=1), or
  // empty text after `limit`.  The status lines (STATUS=...), which may come
  // between them at any time, are kept aside in status_lines().
  std::string Receive(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd_.get(), POLLIN, 0};
      if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return {};
      char buf[512];
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      std::string message = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
      if (message.rfind("STATUS=", 0) != 0) return message;
      status_lines_.push_back(std::move(message));
    }
  }
  const std::vector<std::string>& status_lines() const { return status_lines_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  UniqueFd fd_;
  std::vector<std::string> status_lines_;
};

class HostTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::MakeTempDir("host");
    fs::create_directories(dir_ + "/bin");
    fs::create_directories(dir_ + "/opt/Corvane/ServidorApl");
    // The log is written beside the executable: run a copy in a folder of its own.
    exe_ = dir_ + "/bin/CvBackup_upt";
    fs::copy_file(std::string(CVB_BINARY_DIR) + "/CvBackup_upt", exe_);
    WriteSettings("");
  }

  void WriteSettings(const std::string& extra, const std::string& tool = "/bin/true") {
    WriteFile(dir_ + "/settings.conf",
              "ProgramFilesDir=" + dir_ + "/opt\n" + "ServiceControlTool=" + tool + "\n" + extra);
    ::chmod((dir_ + "/settings.conf").c_str(), 0600);
  }

  std::map<std::string, std::string> Env() const {
    return {{"CVBACKUP_UPT_SETTINGS", dir_ + "/settings.conf"},
            {"CVBACKUP_UPT_UNIT_DIR", dir_ + "/units"},
            {"NOTIFY_SOCKET", "\x01unset"}};
  }

  std::string LogPath() const { return dir_ + "/bin/LOG_CvBackup_upt.txt"; }

  std::string dir_;
  std::string exe_;
};

TEST_F(HostTest, StartsReadsConfigurationLogsAndStopsOnSigterm) {
  WriteFile(dir_ + kIniRelative, "ENT_CODIGO=7\r\nREPOSITORIO=" + dir_ + "/repo\r\n");
  WriteSettings("CodePage=ISO-8859-1\n");
  NotifySocket notify(dir_ + "/notify.sock");
  auto env = Env();
  env["NOTIFY_SOCKET"] = notify.path();
  ChildProcess service({exe_}, env, dir_);

  EXPECT_EQ(notify.Receive(20s), "READY=1");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(LogPath()); }, 5s));
  const std::string log = ReadFile(LogPath());
  // "informações" in ISO-8859-1: ç and õ are one byte each.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
  EXPECT_EQ(log.find("\r\n"), log.size() - 2) << "exactly one line: " << log;
  test::LogLine parsed;
  std::string date, time;
  ASSERT_TRUE(test::SplitLogLine(log.substr(0, log.size() - 2), parsed, &date, &time)) << log;
  EXPECT_EQ(parsed.op, "SetPathFolder");
  EXPECT_EQ(parsed.message,
            "Coletando informa\xe7\xf5"
            "es do CVNCliente.ini");
  EXPECT_FALSE(date.empty());
  EXPECT_FALSE(time.empty());

  EXPECT_FALSE(service.Wait(300ms).has_value()) << "the service must keep running";
  service.Signal(SIGTERM);
  EXPECT_EQ(notify.Receive(10s), "STOPPING=1");
  // systemd's status line, sent once the service was ready.
  ASSERT_FALSE(notify.status_lines().empty());
  EXPECT_EQ(notify.status_lines().front().rfind("STATUS=Em operação; solicitações: ", 0), 0u)
      << notify.status_lines().front();
  EXPECT_EQ(service.Wait(20s), std::optional<int>(0)) << service.Stderr();
  EXPECT_EQ(ReadFile(LogPath()), log) << "a stop writes no line";
}

TEST_F(HostTest, NotifiesAnAbstractSocket) {
  WriteFile(dir_ + kIniRelative, "ENT_CODIGO=7\r\n");
  NotifySocket notify("@cvb-notify-" + std::to_string(::getpid()) + "-" +
                      fs::path(dir_).filename().string());
  auto env = Env();
  env["NOTIFY_SOCKET"] = notify.path();
  ChildProcess service({exe_}, env, dir_);
  EXPECT_EQ(notify.Receive(20s), "READY=1");
  service.Signal(SIGTERM);
  EXPECT_EQ(notify.Receive(10s), "STOPPING=1");
  EXPECT_EQ(service.Wait(20s), std::optional<int>(0)) << service.Stderr();
}

TEST_F(HostTest, MissingConfigurationFailsTheStartWithoutLogFile) {
  NotifySocket notify(dir_ + "/notify.sock");
  auto env = Env();
  env["NOTIFY_SOCKET"] = notify.path();
  ChildProcess service({exe_}, env, dir_);
  const std::optional<int> status = service.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_NE(service.Stderr().find("Service failed on start: "), std::string::npos)
      << service.Stderr();
  EXPECT_NE(service.Stderr().find(dir_ + kIniRelative), std::string::npos) << service.Stderr();
  EXPECT_EQ(notify.Receive(100ms), "") << "never reported ready";
  EXPECT_FALSE(fs::exists(LogPath()));
}

TEST_F(HostTest, BadSettingsFailTheStart) {
  WriteFile(dir_ + kIniRelative, "ENT_CODIGO=7\r\n");
  WriteSettings("NoSuchSetting=1\n");
  std::string out, err;
  const int status = test::RunToEnd({exe_}, Env(), dir_, &out, &err);
  EXPECT_NE(status, 0);
  EXPECT_NE(err.find("Service failed on start: "), std::string::npos) << err;
  EXPECT_NE(err.find("settings.conf"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(LogPath()));
}

// SIGHUP (a closed terminal, `systemctl kill -s HUP`) used to end the service
// with status 129, and the unit brought nothing back.  Now it changes nothing:
// the service runs on, writes no line, and SIGTERM still stops it with 0.
TEST_F(HostTest, SighupChangesNothingAndSigtermStillStops) {
  WriteFile(dir_ + kIniRelative, "ENT_CODIGO=7\r\n");
  NotifySocket notify(dir_ + "/notify.sock");
  auto env = Env();
  env["NOTIFY_SOCKET"] = notify.path();
  ChildProcess service({exe_}, env, dir_);
  ASSERT_EQ(notify.Receive(20s), "READY=1");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(LogPath()); }, 5s));
  const std::string log = ReadFile(LogPath());

  for (int i = 0; i < 3; ++i) service.Signal(SIGHUP);
  EXPECT_FALSE(service.Wait(500ms).has_value()) << "SIGHUP ended the service";
  EXPECT_EQ(notify.Receive(100ms), "") << "nothing to report for SIGHUP";
  service.Signal(SIGTERM);
  EXPECT_EQ(notify.Receive(10s), "STOPPING=1");
  EXPECT_EQ(service.Wait(20s), std::optional<int>(0)) << service.Stderr();
  EXPECT_EQ(ReadFile(LogPath()), log);
}

// The process holds the database passwords: it is not dumpable, so no core
// file and no ptrace or /proc/PID/mem for processes of its own account.  The
// kernel shows it in the owner of the files in /proc/PID, which becomes
// root; the service
// runs as nobody here so that the owner tells.
TEST_F(HostTest, ServiceProcessIsNotDumpable) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the service as another account needs root";
  constexpr uid_t kNobody = 65534;
  WriteFile(dir_ + kIniRelative, "ENT_CODIGO=7\r\n");
  // Everything the service reads or writes belongs to its account.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  for (const std::string& p : {dir_ + "/bin", dir_ + "/settings.conf"}) {
    ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0) << p;
  }
  std::string parent = fs::path(dir_).parent_path().string();
  ChildProcess service(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", exe_}, Env(), dir_);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(LogPath()); }, 20s))
      << service.Stderr() << " (is " << parent << " open to others?)";
  const std::string status_path = "/proc/" + std::to_string(service.pid()) + "/status";
  struct stat st {};
  ASSERT_EQ(::stat(status_path.c_str(), &st), 0);
  const std::string status = ReadFile(status_path);
  EXPECT_NE(status.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
  EXPECT_EQ(st.st_uid, 0u) << "a dumpable process's /proc files belong to its own account";
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(20s), std::optional<int>(0)) << service.Stderr();
}

// A settings file others can write (or replace) names the tool that runs as
// root: the start is refused, naming the file and the fix.
TEST_F(HostTest, SettingsOthersCanWriteFailTheStart) {
  WriteFile(dir_ + kIniRelative, "ENT_CODIGO=7\r\n");
  WriteSettings("Senha_BD_MySql=segredo\n");
  ASSERT_EQ(::chmod((dir_ + "/settings.conf").c_str(), 0622), 0);
  std::string out, err;
  EXPECT_EQ(test::RunToEnd({exe_}, Env(), dir_, &out, &err), 1);
  EXPECT_NE(err.find("Service failed on start: Settings file \"" + dir_ +
                     "/settings.conf\": can be written by group or others (mode 0622)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("chmod go-w " + dir_ + "/settings.conf"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(LogPath()));
}

// The activity log is written beside the executable: a folder that group or
// others can write (made so after /install, which refuses it) fails every
// start, with the reason and the mending command, before anything is written.
TEST_F(HostTest, ExecutableFolderOthersCanWriteFailsTheStart) {
  WriteFile(dir_ + kIniRelative, "ENT_CODIGO=7\r\n");
  for (const mode_t mode : {mode_t{0757}, mode_t{0775}}) {
    ASSERT_EQ(::chmod((dir_ + "/bin").c_str(), mode), 0);
    std::string out, err;
    EXPECT_EQ(test::RunToEnd({exe_}, Env(), dir_, &out, &err), 1) << mode;
    EXPECT_NE(err.find("Service failed on start: The executable's folder \"" + dir_ +
                       "/bin\" can be written by group or others"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("chmod go-w " + dir_ + "/bin"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(LogPath()));
  }
}

// A FIFO in the place of the client configuration file, with no writer, used
// to hold the start for ever.  Now the start fails at once and says why.
TEST_F(HostTest, FifoInPlaceOfTheConfigurationFailsTheStartAtOnce) {
  ASSERT_EQ(::mkfifo((dir_ + kIniRelative).c_str(), 0644), 0);
  ChildProcess service({exe_}, Env(), dir_);
  const std::optional<int> status = service.Wait(20s);
  ASSERT_TRUE(status.has_value()) << "the start is held up by the FIFO";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(service.Stderr().find("Service failed on start: Cannot read file \"" + dir_ +
                                  kIniRelative + "\". Not a regular file"),
            std::string::npos)
      << service.Stderr();
}

// The tool runs as root: one in a folder that others can write fails the
// start, and the dry run, before anything else happens.
TEST_F(HostTest, ServiceControlToolOthersCanReplaceFailsTheStart) {
  WriteFile(dir_ + kIniRelative, "ENT_CODIGO=7\r\n");
  fs::create_directories(dir_ + "/open");
  ::chmod((dir_ + "/open").c_str(), 0777);
  fs::copy_file("/bin/true", dir_ + "/open/tool");
  WriteSettings("", dir_ + "/open/tool");
  const std::string refused = "The service-control tool '" + dir_ +
                              "/open/tool' (setting ServiceControlTool) is refused: its folder \"" +
                              dir_ + "/open\" can be written by group or others (mode 0777)";
  std::string out, err;
  EXPECT_EQ(test::RunToEnd({exe_}, Env(), dir_, &out, &err), 1);
  EXPECT_NE(err.find("Service failed on start: " + refused), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(LogPath()));

  EXPECT_EQ(test::RunToEnd({exe_, "/check"}, Env(), dir_, &out, &err), 1);
  EXPECT_NE(err.find(refused), std::string::npos) << err;
}

TEST_F(HostTest, InstallsAndUninstallsTheUnit) {
  const std::string unit = dir_ + "/units/CorvaneSistemasBackup_upt.service";
  const std::string link =
      dir_ + "/units/multi-user.target.wants/CorvaneSistemasBackup_upt.service";
  fs::create_directories(dir_ + "/units");
  std::string out, err;

  EXPECT_EQ(test::RunToEnd({exe_, "/install"}, Env(), dir_, &out, &err), 0) << err;
  EXPECT_EQ(out, "Service installed successfully\n");
  const std::string text = ReadFile(unit);
  EXPECT_NE(text.find("Description=Atualizador do Serviço de Backup da Corvane Sistemas - "
                      "CvBackup\n"),
            std::string::npos);
  EXPECT_NE(text.find("ExecStart=" + exe_ + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(text.find("WantedBy=multi-user.target\n"), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(link));

  // A second install fails, also with /silent, and says why.
  EXPECT_EQ(test::RunToEnd({exe_, "-INSTALL", "/silent"}, Env(), dir_, &out, &err), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err,
            "Service \"Atualizador do Serviço de Backup da Corvane Sistemas - CvBackup\" failed "
            "to install with error: \"The specified service already exists.\"\n");

  EXPECT_EQ(test::RunToEnd({exe_, "/uninstall", "/SILENT"}, Env(), dir_, &out, &err), 0) << err;
  EXPECT_EQ(out, "");
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::is_symlink(link));

  EXPECT_EQ(test::RunToEnd({exe_, "/uninstall"}, Env(), dir_, &out, &err), 1);
  EXPECT_NE(err.find("failed to uninstall with error: \""), std::string::npos) << err;
}

TEST_F(HostTest, InstallQuotesAPathWithABlank) {
  fs::create_directories(dir_ + "/with blank");
  const std::string exe = dir_ + "/with blank/CvBackup_upt";
  fs::copy_file(exe_, exe);
  fs::create_directories(dir_ + "/units");
  std::string out, err;
  ASSERT_EQ(test::RunToEnd({exe, "/install", "/silent"}, Env(), dir_, &out, &err), 0) << err;
  EXPECT_NE(ReadFile(dir_ + "/units/CorvaneSistemasBackup_upt.service")
                .find("ExecStart=\"" + exe + "\"\n"),
            std::string::npos);
}

TEST_F(HostTest, CheckPrintsTheFieldsAndWarningsWithoutWritingTheLog) {
  WriteFile(dir_ + kIniRelative, test::kSampleClientConfig);
  std::string out, err;
  test::RunToEnd({exe_, "/check"}, Env(), dir_, &out, &err);
  const std::string expected_head =
      "Settings: " + dir_ + "/settings.conf\n" + "Configuration file: " + dir_ + kIniRelative +
      "\n" +
      "Entidade_ID: 1234\n"
      "Entidade_HTTP: SRVAPL01\n"
      "Patch_BD_Backup: srvbackup/3050:C:\\Dados\\Backup\\BACKUP.FDB\n"
      "Str_Caminho_Pasta_Monitorar_EXE: D:\\Repositorio/S36\n"
      "Str_Caminho_Pasta_Monitorar_DB: D:\\Repositorio/SCRIPTS/S36\n"
      "Warning: line 7: '12a' is not a valid integer value\n";
  EXPECT_EQ(out.substr(0, expected_head.size()), expected_head) << out << err;
  EXPECT_FALSE(fs::exists(LogPath())) << "the check writes no log";
}

TEST_F(HostTest, CheckFailsClearlyWithoutConfiguration) {
  std::string out, err;
  EXPECT_EQ(test::RunToEnd({exe_, "-check"}, Env(), dir_, &out, &err), 1);
  EXPECT_NE(err.find(dir_ + kIniRelative), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(LogPath()));
}

// /version prints the version and the platform the build is for, and reads
// nothing else: neither the settings (a missing file here) nor the
// configuration, and it writes no log.
TEST_F(HostTest, VersionPrintsTheVersionAndThePlatform) {
  auto env = Env();
  env["CVBACKUP_UPT_SETTINGS"] = dir_ + "/missing.conf";
  std::string out, err;
  EXPECT_EQ(test::RunToEnd({exe_, "/version"}, env, dir_, &out, &err), 0) << err;
  EXPECT_EQ(out, "CvBackup_upt " + std::string(ProductVersion()) + " (" +
                     std::string(ProductPlatform()) + ")\n");
  EXPECT_EQ(err, "");
  // "major.minor.patch", then "+g" and the git description when there is one.
  const std::string version(ProductVersion());
  const std::size_t plus = version.find('+');
  const std::string number = version.substr(0, plus);
  EXPECT_EQ(std::count(number.begin(), number.end(), '.'), 2) << version;
  EXPECT_EQ(number.find_first_not_of("0123456789."), std::string::npos) << version;
  if (plus != std::string::npos) {
    EXPECT_EQ(version.substr(plus, 2), "+g") << version;
  }
  EXPECT_EQ(ProductPlatform().substr(0, 6), "linux-") << ProductPlatform();
  EXPECT_FALSE(fs::exists(LogPath()));
}

}  // namespace
}  // namespace cvb
