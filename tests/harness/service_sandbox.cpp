#include "harness/service_sandbox.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace cvb::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// An empty variable counts as unset. Only the first missing name is kept, so the constructor can
// look up all of them and report once.
std::string FromEnvironment(const char* name, std::string& missing) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    if (missing.empty()) missing = name;
    return {};
  }
  return v;
}

// Compares the whole path behind the exe link, so a pid since given to another program does not
// match. A process that has ended, or whose link cannot be read, gives false.
bool IsStandIn(pid_t pid, const std::string& image_path) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return !ec && exe == image_path;
}

std::string Image(const std::string& service) {
  return service == ServiceSandbox::kServerService ? "CvClienteServidor.exe" : "CvBackup.exe";
}

}  // namespace

ServiceSandbox::ServiceSandbox(const std::string& name, SandboxOptions options)
    : options_(std::move(options)) {
  std::string missing;
  fb_host_ = FromEnvironment("CVB_FB_HOST", missing);
  fb_port_ = FromEnvironment("CVB_FB_PORT", missing);
  fb_database_ = FromEnvironment("CVB_FB_DATABASE", missing);
  fb_user_ = FromEnvironment("CVB_FB_USER", missing);
  fb_password_ = FromEnvironment("CVB_FB_PASSWORD", missing);
  // The environment is asked for a host only when the options give none, so a test that names its
  // own central host runs without CVB_MYSQL_HOST.
  const std::string my_host = options_.central_host.empty()
                                  ? FromEnvironment("CVB_MYSQL_HOST", missing)
                                  : options_.central_host;
  const std::string my_user = FromEnvironment("CVB_MYSQL_USER", missing);
  const std::string my_password = FromEnvironment("CVB_MYSQL_PASSWORD", missing);
  if (!missing.empty()) {
    ADD_FAILURE() << missing
                  << " is not set: the sandbox needs the Firebird and MariaDB test servers. Run "
                     "scripts/test.sh, or eval \"$(scripts/firebird_server.sh start)\" and eval "
                     "\"$(scripts/mariadb_server.sh start)\" first.";
    // Leaves root_ empty, which the destructor takes as the sign that nothing was laid out.
    return;
  }
  if (options_.binary_dir.empty() || options_.source_dir.empty()) {
    ADD_FAILURE() << "SandboxOptions needs binary_dir and source_dir";
    return;
  }

  root_ = MakeTempDir(name);
  for (const char* dir : {"/svc", "/bin", "/run", "/status", "/opt/Corvane/ServidorApl",
                          "/repo/S36", "/repo/SCRIPTS/S36"}) {
    fs::create_directories(root_ + dir);
  }
  fs::copy_file(options_.binary_dir + "/CvBackup_upt", root_ + "/svc/CvBackup_upt");
  for (const char* image : {"CvBackup.exe", "CvClienteServidor.exe"}) {
    // One binary is copied under both image names, since a process is told apart by the path of
    // its executable; a symbolic link would resolve to the shared target.
    fs::copy_file(options_.binary_dir + "/standin_service", root_ + "/bin/" + image);
  }
  fs::copy_file(options_.source_dir + "/scripts/demo/service-control.sh",
                root_ + "/service-control.sh");

  WriteFile(root_ + "/opt/Corvane/ServidorApl/CVNCliente.ini",
            "[Geral]\r\nENT_CODIGO=" + std::to_string(options_.entidade_id) +
                "\r\nIP_HTTP=" + options_.ip_http + "\r\n36=" + fb_host_ + "/" + fb_port_ + ":" +
                fb_database_ + "\r\nREPOSITORIO=" + root_ + "/repo\r\n");

  std::ostringstream scale;
  scale << options_.time_scale;
  const std::string settings = root_ + "/settings.conf";
  // Holds both database passwords, hence the mode narrowed to the owner right after the write.
  WriteFile(settings, "ProgramFilesDir=" + root_ + "/opt\n" + "ServiceControlTool=" + root_ +
                          "/service-control.sh\n" + "TimeScale=" + scale.str() + "\n" +
                          "CodePage=UTF-8\n" + "Usuario_BD_Backup=" + fb_user_ + "\n" +
                          "Senha_BD_Backup=" + fb_password_ + "\n" +
                          "Servidor_BD_MySql=" + my_host + "\n" + "Usuario_BD_MySql=" + my_user +
                          "\n" + "Senha_BD_MySql=" + my_password + "\n");
  ::chmod(settings.c_str(), 0600);
  // Made afresh with one row, no task: other tests of the same server change
  // the table's shape.
  Isql(
      "RECREATE TABLE CONFIGURACOES (TAREFA_EM_ANDAMENTO CHAR(1));\nCOMMIT;\n"
      "INSERT INTO CONFIGURACOES (TAREFA_EM_ANDAMENTO) VALUES ('N');");
}

ServiceSandbox::~ServiceSandbox() {
  // Wait with 0 ms only polls: an empty result means the service still runs. It then gets SIGTERM
  // and up to ten seconds to end by itself before the object is released.
  if (service_ && !service_->Wait(0ms)) {
    service_->Signal(SIGTERM);
    service_->Wait(10s);
  }
  service_.reset();
  if (root_.empty()) return;
  // Every stand-in of this sandbox, also one the tool lost track of: the
  // service finds its siblings by image name anywhere on the machine.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str()));
    for (const char* image : {"CvBackup.exe", "CvClienteServidor.exe"}) {
      if (IsStandIn(pid, root_ + "/bin/" + image)) ::kill(pid, SIGKILL);
    }
  }
}

std::map<std::string, std::string> ServiceSandbox::Env() const {
  std::ostringstream delay;
  delay << options_.stop_delay_s;
  std::map<std::string, std::string> env = {
      {"CVBACKUP_UPT_SETTINGS", root_ + "/settings.conf"},
      {"CVBACKUP_UPT_UNIT_DIR", root_ + "/units"},
      {"NOTIFY_SOCKET", "\x01unset"},
      {"LC_ALL", "C"},
      {"CVB_STANDIN_STOP_DELAY", delay.str()},
      // The live status's socket, in a folder as the unit's runtime folder.
      {"CVBACKUP_UPT_STATUS_SOCKET", root_ + "/status/status.sock"},
  };
  // Assigned after the defaults, so a test's own value replaces one set above, LC_ALL for
  // instance.
  for (const auto& [k, v] : options_.env) env[k] = v;
  return env;
}

void ServiceSandbox::RunTool(const std::string& action, const std::string& service) {
  std::string out, err;
  const int status =
      RunToEnd({root_ + "/service-control.sh", action, service}, Env(), root_, &out, &err);
  EXPECT_EQ(status, 0) << err;
}

void ServiceSandbox::StartSibling(const std::string& service) {
  RunTool("start", service);
  EXPECT_TRUE(WaitFor([&] { return SiblingPid(service).has_value(); }, 5s)) << service;
  // Drops the tool's record of this start, so that ToolCommands and WaitForToolCommands count only
  // what comes after the set-up.
  fs::remove(root_ + "/service-control.log");
}

std::optional<pid_t> ServiceSandbox::SiblingPid(const std::string& service) const {
  // The tool keeps the pid of what it started; the stand-in must still be that image.
  std::string text;
  // A missing pid file is the normal state before the first start, so it reads as "not running"
  // and callers can poll.
  try {
    text = ReadFile(root_ + "/run/" + service + ".pid");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const pid_t pid = static_cast<pid_t>(std::atoi(text.c_str()));
  // Text without a leading number becomes 0 and is refused here; kill would take 0 or a negative
  // value as a process group.
  if (pid <= 0 || !IsStandIn(pid, root_ + "/bin/" + Image(service))) return std::nullopt;
  return pid;
}

// Asks about one particular process: after a restart the old pid counts as gone although the
// service runs again under a new one.
bool ServiceSandbox::SiblingGone(pid_t pid, const std::string& service) const {
  return !IsStandIn(pid, root_ + "/bin/" + Image(service));
}

void ServiceSandbox::KillSibling(const std::string& service) {
  const auto pid = SiblingPid(service);
  // Returns from this function only; the calling test goes on with a failure recorded.
  ASSERT_TRUE(pid.has_value()) << service << " does not run";
  ::kill(*pid, SIGKILL);
  // SIGKILL takes effect some time after the call, so the end is waited for before a test relies
  // on it.
  EXPECT_TRUE(WaitFor([&] { return !IsStandIn(*pid, root_ + "/bin/" + Image(service)); }, 5s));
}

// Runs a script to its end and returns isql's output. With -bail the first failing statement stops
// the script, so the status check below catches it. The COMMIT added here makes the changes
// visible to the service's own connection.
std::string ServiceSandbox::Isql(const std::string& script) {
  const std::string file = root_ + "/isql.sql";
  WriteFile(file, script + "\nCOMMIT;\n");
  std::string out, err;
  // The password goes through isql's environment, never its command line.
  const int status =
      RunToEnd({"/usr/bin/isql-fb", "-q", "-bail", "-i", file,
                fb_host_ + "/" + fb_port_ + ":" + fb_database_},
               {{"ISC_USER", fb_user_}, {"ISC_PASSWORD", fb_password_}}, root_, &out, &err);
  EXPECT_EQ(status, 0) << out << err;
  return out;
}

void ServiceSandbox::SetTaskRunning(bool running) {
  Isql(std::string("UPDATE CONFIGURACOES SET TAREFA_EM_ANDAMENTO = '") + (running ? "S" : "N") +
       "';");
}

void ServiceSandbox::StartService() {
  service_ = std::make_unique<ChildProcess>(std::vector<std::string>{root_ + "/svc/CvBackup_upt"},
                                            Env(), root_);
}

// Uses the same environment as StartService, so the command asks at the socket path the running
// service was given. The exit status is returned unchecked, for the caller to judge.
int ServiceSandbox::AskStatus(bool json, std::string& out, std::string& err) {
  std::vector<std::string> argv{root_ + "/svc/CvBackup_upt", "/status"};
  if (json) argv.push_back("/json");
  out.clear();
  err.clear();
  return RunToEnd(argv, Env(), root_, &out, &err);
}

bool ServiceSandbox::ServiceRunning() { return service_ && !service_->Wait(0ms).has_value(); }

// True once the service holds inotify watches on both the executable's and the database's folder.
// A change made earlier would raise no event, so a test waits for this before touching files.
bool ServiceSandbox::WatchesInPlace() const {
  if (!service_) return false;
  // An inotify descriptor's fdinfo has one "inotify wd:N ino:HEX sdev:..." line per watch.
  std::set<unsigned long> watched;
  std::error_code ec;
  for (const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(service_->pid()) + "/fdinfo", ec)) {
    std::string text;
    try {
      text = ReadFile(entry.path().string());
    } catch (const std::exception&) {
      continue;  // closed meanwhile
    }
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      const std::size_t ino = line.find(" ino:");
      if (line.rfind("inotify wd:", 0) != 0 || ino == std::string::npos) continue;
      // The 5 skips " ino:", and the number is hexadecimal: "ino:1a" gives 26, which is then
      // compared with st_ino.
      watched.insert(std::strtoul(line.c_str() + ino + 5, nullptr, 16));
    }
  }
  for (const std::string& folder : {ExeFolder(), DbFolder()}) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !watched.contains(st.st_ino)) return false;
  }
  return true;
}

std::string ServiceSandbox::LogText() const {
  try {
    // A log not yet created reads as empty, so WaitForLog counts no lines and keeps polling.
    return ReadFile(LogPath());
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<std::string> ServiceSandbox::ToolCommands() const {
  std::vector<std::string> commands;
  std::string text;
  try {
    text = ReadFile(root_ + "/service-control.log");
  } catch (const std::exception&) {
    return commands;
  }
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) commands.push_back(line);
  return commands;
}

bool ServiceSandbox::WaitForLog(std::size_t n, std::chrono::milliseconds limit) {
  return WaitFor(
      [&] {
        // Counts line ends, not lines: "a\r\nb" gives 1, so a line still being written does not
        // satisfy the wait.
        const std::string text = LogText();
        std::size_t count = 0;
        for (std::size_t p = text.find("\r\n"); p != std::string::npos;
             p = text.find("\r\n", p + 2)) {
          ++count;
        }
        return count >= n;
      },
      limit);
}

bool ServiceSandbox::WaitForToolCommands(std::size_t n, std::chrono::milliseconds limit) {
  return WaitFor([&] { return ToolCommands().size() >= n; }, limit);
}

// Turns program time into real time. The cast cuts the fraction and the added 1 makes up for it,
// so the result is not shorter than the scaled time: 1001 ms at scale 0.5 is 500.5, cut to 500,
// and gives 501.
std::chrono::milliseconds ServiceSandbox::Real(long long program_ms) const {
  return std::chrono::milliseconds(
      static_cast<long long>(static_cast<double>(program_ms) * options_.time_scale) + 1);
}

}  // namespace cvb::test
