#include "wine_e2e/installation.h"

#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/wide_win.h"
#include "config/settings_file_win.h"
#include "win/win_fixture.h"

namespace cvb::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const wchar_t* kCurrentVersion = L"Software\\Microsoft\\Windows\\CurrentVersion";

// An unset variable reads the same as an empty one; the null check is needed because a std::string
// cannot be built from a null pointer.
std::string FromEnvironment(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The ANSI code page's text (the activity log) as UTF-8.
std::string FromAnsi(const std::string& text) {
  // MultiByteToWideChar treats a length of zero as an error, so empty text is answered here.
  if (text.empty()) return {};
  // The first call only measures, the second fills a string of that size. With code page 1252, the
  // single byte E7 becomes one wide character and leaves Narrow as the two UTF-8 bytes C3 A7.
  const int n =
      MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return Narrow(wide);
}

// The handle is empty when the service cannot be opened, with the reason left in GetLastError;
// callers test it before use.
UniqueServiceHandle OpenServiceHandle(SC_HANDLE manager, const wchar_t* name, DWORD access) {
  return UniqueServiceHandle(OpenServiceW(manager, name, access));
}

}  // namespace

// Lets a failed comparison of requests print readable text such as "stop 312".
std::ostream& operator<<(std::ostream& out, const Request& request) {
  return out << request.what << " " << request.pid;
}

const wchar_t* ServiceName(Sibling sibling) {
  return sibling == Sibling::kBackup ? Installation::kBackup : Installation::kServer;
}

// The work sits in Make because the fatal ASSERT macros need a function returning void, which a
// constructor is not. A failed assertion there leaves a partly built object, so a test checks
// HasFatalFailure before it goes on.
Installation::Installation(InstallationOptions options) : options_(std::move(options)) { Make(); }

void Installation::Make() {
  std::random_device random;
  // create_directories returns false when the folder already exists, so a number that is taken
  // leads to another draw and no two installations share a root.
  do {
    root_ = fs::path("C:\\") / ("cvb-e2e-" + std::to_string(random()));
  } while (!fs::create_directories(root_));
  for (const fs::path& dir : {ServiceFolder(), root_ / "bin", ExeFolder(), DbFolder()}) {
    fs::create_directories(dir);
  }
  const std::string built = test::ProgramDir();
  const fs::path exe = ServiceFolder() / "CvBackup_upt.exe";
  ASSERT_TRUE(CopyFileW(Widen(built + CVB_EXE_NAME).c_str(), exe.wstring().c_str(), FALSE));
  // The client libraries the service loads from its own folder: the stand-in
  // Firebird client the tests build and the MariaDB client with its login
  // plugin, as the zip has them beside the service.
  for (const char* library :
       {"fbclient-stand-in\\fbclient.dll", "libmariadb.dll", "client_ed25519.dll"}) {
    const fs::path from = built + library;
    // Checked before the copy because copy_file would throw on a missing source, without the hint
    // on how to build it.
    ASSERT_TRUE(fs::exists(from))
        << from.string()
        << " is missing: build wine_e2e_tests with scripts/windows/build.sh (without "
           "CVB_WIN_NO_MARIADB=1)";
    fs::copy_file(from, ServiceFolder() / from.filename());
  }
  const std::string standin = built + CVB_STANDIN_NAME;
  for (const char* image : {"CvBackup.exe", "CvClienteServidor.exe"}) {
    ASSERT_TRUE(CopyFileW(Widen(standin).c_str(), (root_ / "bin" / image).wstring().c_str(), FALSE))
        << standin;
  }
  // No backup task runs until a scenario says so with SetTaskRunning.
  SetBackupDatabase("idle");

  const fs::path program_files = root_ / "Program Files (x86)";
  if (options_.with_client_config) {
    test::WriteAll(program_files / "Corvane" / "ServidorApl" / "CVNCliente.ini",
                   "[Geral]\r\nENT_CODIGO=" + std::to_string(kWineEntity) +
                       "\r\nIP_HTTP=" + kServerName +
                       "\r\n"
                       "36=127.0.0.1/3050:C:\\Dados\\BACKUP.FDB\r\nREPOSITORIO=" +
                       (root_ / "repo").string() + "\r\n");
  }
  // The 32-bit view is asked for explicitly, so a 64-bit build of the tests writes the same key as
  // a 32-bit one.
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, kCurrentVersion, 0, nullptr, 0,
                      KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, current_version_.put(), nullptr),
      ERROR_SUCCESS);
  const std::wstring folder = program_files.wstring();
  // The size of a REG_SZ value is in bytes and includes the closing null, hence one character more
  // than the string's size, times two bytes.
  ASSERT_EQ(RegSetValueExW(current_version_.get(), L"ProgramFilesDir", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(folder.c_str()),
                           static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);

  manager_.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ASSERT_TRUE(manager_);
  const test::RunResult installed = test::Run(L"\"" + exe.wstring() + L"\" /install /silent");
  ASSERT_EQ(installed.exit_code, 0u) << installed.err;
  InstallSibling(kBackup, root_ / "bin" / "CvBackup.exe");
  InstallSibling(kServer, root_ / "bin" / "CvClienteServidor.exe");

  std::ostringstream text;
  // Real uses this same factor, so the waits of the tests and the clock of the service shrink
  // together.
  text << "TimeScale=" << options_.time_scale << "\n";
  text << "Usuario_BD_Backup=SYSDBA\nSenha_BD_Backup=stand-in\n";
  // The central database: the MariaDB test server, whose restart-request
  // poll then finds nothing to do (or the request a scenario files).
  const std::string my_host = FromEnvironment("CVB_MYSQL_HOST");
  ASSERT_FALSE(my_host.empty())
      << "CVB_MYSQL_HOST is not set: these tests need the MariaDB test server. Run them "
         "through scripts/test.sh, or eval \"$(scripts/mariadb_server.sh start)\" first.";
  text << "Servidor_BD_MySql=" << my_host << "\n"
       << "Usuario_BD_MySql=" << FromEnvironment("CVB_MYSQL_USER") << "\n"
       << "Senha_BD_MySql=" << FromEnvironment("CVB_MYSQL_PASSWORD") << "\n";
  for (const std::string& line : options_.settings) text << line << "\n";
  WriteSettings(text.str());
}

// Also runs after a Make that stopped halfway, so each step first checks that its handle or path
// was set. Services go first, since a running process keeps its image and libraries in use. The
// error_code overloads keep a failed removal from throwing out of the destructor.
Installation::~Installation() {
  if (manager_) {
    for (const wchar_t* service : {kService, kBackup, kServer}) RemoveService(service);
  }
  std::error_code ignored;
  fs::remove(fs::path(DefaultSettingsFolder()) / "CvBackup_upt.conf", ignored);
  if (current_version_) RegDeleteValueW(current_version_.get(), L"ProgramFilesDir");
  if (!root_.empty()) fs::remove_all(root_, ignored);
}

void Installation::WriteSettings(const std::string& text) {
  // Holds passwords: readable by SYSTEM and Administrators alone, or the
  // service refuses it.
  LocalMemory<void> descriptor;
  // The P in the text protects the DACL: entries of the parent folder are not inherited, which
  // leaves just the two listed here.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1, descriptor.put(), nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, descriptor.get(), FALSE};
  const fs::path path = fs::path(DefaultSettingsFolder()) / "CvBackup_upt.conf";
  {
    // The descriptor in sa takes effect only when the file is created, and CREATE_ALWAYS may meet
    // an existing one. The block closes the handle, opened without sharing, before the DACL is set
    // by name.
    UniqueHandle file(CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file) << GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(
        WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
  }
  // Wine keeps only what the Unix mode bits can hold; set the DACL again on
  // the name, so that the "other" bits are cleared whatever the umask.
  ASSERT_TRUE(SetFileSecurityW(path.wstring().c_str(), DACL_SECURITY_INFORMATION, descriptor.get()))
      << GetLastError();
}

// The account the stand-ins are registered to run as: this user's (".\\root").
// Under Wine every process, a service configured as LocalSystem included, runs
// with the token of the one Wine user, and the service counts a process as a
// sibling only when its token user is a system account or the account its
// service is configured to run as; registered as the Wine user, the stand-ins
// are what a sibling running as a named account is on Windows.
std::wstring ThisAccount() {
  wchar_t name[256];
  DWORD size = 256;
  // An empty result means failure; InstallSibling asserts on it before registering anything.
  if (!GetUserNameW(name, &size)) return {};
  return L".\\" + std::wstring(name);
}

void Installation::InstallSibling(const wchar_t* service, const fs::path& image) {
  const std::wstring command = L"\"" + image.wstring() + L"\"";
  const std::wstring account = ThisAccount();
  ASSERT_FALSE(account.empty());
  // Demand start keeps the sibling down until StartSibling or the service under test starts it.
  // The path is quoted so that a blank in it could not split the command line.
  const UniqueServiceHandle s(CreateServiceW(manager_.get(), service, service, SERVICE_ALL_ACCESS,
                                             SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                             SERVICE_ERROR_NORMAL, command.c_str(), nullptr,
                                             nullptr, nullptr, account.c_str(), nullptr));
  ASSERT_TRUE(s) << Narrow(service) << ": " << GetLastError();
}

void Installation::RemoveService(const wchar_t* service) {
  const UniqueServiceHandle s = OpenServiceHandle(manager_.get(), service, SERVICE_ALL_ACCESS);
  if (!s) return;
  SERVICE_STATUS status{};
  // The result is ignored: a service that was never started or has already stopped refuses the
  // control, and removal goes on all the same.
  ControlService(s.get(), SERVICE_CONTROL_STOP, &status);
  DWORD pid = 0;
  // Read before the wait, because a stopped service reports process id 0. The wait on the process
  // below would then have nothing to open.
  State(service, &pid);
  WaitUntil([&] { return State(service) == SERVICE_STOPPED; }, 30s);
  if (pid != 0) {
    // The process itself must be gone before its folder is removed.
    const UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
    // No handle means the process has already ended. Otherwise the wait is bounded at 20 s, so a
    // hung process cannot block the teardown for good.
    if (process) WaitForSingleObject(process.get(), 20000);
  }
  DeleteService(s.get());
}

fs::path Installation::RecordPath(Sibling sibling) const {
  return root_ / "bin" /
         (sibling == Sibling::kServer ? "CvClienteServidor-record.txt" : "CvBackup-record.txt");
}

// Opens the service anew at each call, so it can be polled. The failure value 0 is none of the
// SERVICE_ states, and on failure neither pid nor exit_code is written: callers must initialise
// them.
DWORD Installation::State(const wchar_t* service, DWORD* pid, DWORD* exit_code) const {
  const UniqueServiceHandle s = OpenServiceHandle(manager_.get(), service, SERVICE_QUERY_STATUS);
  if (!s) return 0;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(s.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                            sizeof status, &needed)) {
    return 0;
  }
  if (pid != nullptr) *pid = status.dwProcessId;
  if (exit_code != nullptr) *exit_code = status.dwWin32ExitCode;
  return status.dwCurrentState;
}

bool Installation::Control(const wchar_t* service, DWORD code) const {
  const UniqueServiceHandle s = OpenServiceHandle(manager_.get(), service, SERVICE_ALL_ACCESS);
  SERVICE_STATUS status{};
  // False covers both a service that cannot be opened and a control that the service manager
  // refuses.
  return s && ControlService(s.get(), code, &status) != FALSE;
}

DWORD Installation::Sc(const std::wstring& action, const wchar_t* service) const {
  // Runs for example "sc stop CorvaneSistemasBackup". The exit code tells whether the request was
  // accepted; the service may still be stopping when sc returns, so callers wait for the state
  // themselves.
  return test::Run(L"sc " + action + L" " + service).exit_code;
}

namespace {

// Starts a service through the service manager and waits until it runs.
void StartAndWait(SC_HANDLE manager, const wchar_t* service, const std::function<DWORD()>& state) {
  {
    const UniqueServiceHandle s = OpenServiceHandle(manager, service, SERVICE_ALL_ACCESS);
    ASSERT_TRUE(s) << Narrow(service);
    ASSERT_TRUE(StartServiceW(s.get(), 0, nullptr)) << Narrow(service) << ": " << GetLastError();
  }
  // StartServiceW returns while the start is still pending, so the running state has to be polled
  // for.
  ASSERT_TRUE(WaitUntil([&] { return state() == SERVICE_RUNNING; }, 30s)) << Narrow(service);
}

}  // namespace

void Installation::StartSibling(Sibling sibling) {
  const wchar_t* service = ServiceName(sibling);
  StartAndWait(manager_.get(), service, [&] { return State(service); });
  // A fatal assertion leaves only the helper it stands in, so the failure of StartAndWait must be
  // looked for here.
  if (testing::Test::HasFatalFailure()) return;
  // Its record holds the start from then on.
  ASSERT_TRUE(WaitUntil([&] { return CrLfLines(test::ReadAll(RecordPath(sibling))) >= 1; }, 10s));
  const std::size_t lines = CrLfLines(test::ReadAll(RecordPath(sibling)));
  (sibling == Sibling::kServer ? server_skip_ : backup_skip_) = lines;
}

std::size_t Installation::StopSiblingByHand(Sibling sibling) {
  // EXPECT, since this function returns a value: when sc fails the test is marked failed, but the
  // count of 1 is still returned.
  EXPECT_EQ(Sc(L"stop", ServiceName(sibling)), 0u);
  return 1;  // the stand-in records the stop
}

void Installation::StartTheService() {
  StartAndWait(manager_.get(), kService, [&] { return State(kService); });
}

void Installation::RequestServiceStop() {
  DWORD pid = 0;
  State(kService, &pid);
  // Opened before the stop control, while the process id is still known. The open handle also
  // keeps the exit code readable after the process has ended, which needs the query right as well
  // as SYNCHRONIZE.
  service_process_.reset(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  ASSERT_TRUE(service_process_) << "the service's process " << pid << ": " << GetLastError();
  ASSERT_TRUE(Control(kService, SERVICE_CONTROL_STOP));
}

std::optional<int> Installation::WaitForServiceExit(std::chrono::milliseconds limit) {
  if (!service_process_) {
    ADD_FAILURE() << "no stop was requested";
    return std::nullopt;
  }
  // Running out of time gives nullopt without failing the test, and the handle stays open, so a
  // caller may check that the process is still there and wait again later.
  if (WaitForSingleObject(service_process_.get(), static_cast<DWORD>(limit.count())) !=
      WAIT_OBJECT_0) {
    return std::nullopt;
  }
  // Starts at 1 so that a failed query is not taken for a clean exit.
  DWORD exit_code = 1;
  GetExitCodeProcess(service_process_.get(), &exit_code);
  return static_cast<int>(exit_code);
}

namespace {

// The inode of a file or folder: under Wine the file index is the Unix
// inode number.
unsigned long long InodeOf(const fs::path& path) {
  // Access 0 is enough to read file information, and FILE_FLAG_BACKUP_SEMANTICS is required to
  // open a folder at all.
  const UniqueHandle h(CreateFileW(path.wstring().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return 0;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return 0;
  // Joins the two 32-bit halves: high 1 and low 5 give 4294967301. Zero is left to mean failure.
  return (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

}  // namespace

bool Installation::WatchesInPlace() const {
  // Wine carries out ReadDirectoryChangesW with an inotify watch that the
  // wineserver holds: the wineserver's /proc/PID/fdinfo (reached through
  // the Z: drive) has one "inotify wd:N ino:HEX ..." line per watched folder.
  std::set<unsigned long long> wanted;
  for (const fs::path& folder : {ExeFolder(), DbFolder()}) {
    const unsigned long long inode = InodeOf(folder);
    // Without both inodes the question cannot be answered, so the caller sees "not yet" and can
    // poll again.
    if (inode == 0) return false;
    wanted.insert(inode);
  }
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("Z:\\proc", ec)) {
    const std::string pid = process.path().filename().string();
    // Process folders have purely numeric names; the other entries of /proc are passed over.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A prefix match, so a name with a suffix, such as wineserver64, counts too.
    if (test::ReadAll(process.path() / "comm").rfind("wineserver", 0) != 0) continue;
    // Collected per process: both folders must be watched through the same wineserver.
    std::set<unsigned long long> watched;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(process.path() / "fdinfo", fd_ec)) {
      std::istringstream in(test::ReadAll(fd.path()));
      for (std::string line; std::getline(in, line);) {
        const std::size_t ino = line.find(" ino:");
        if (line.rfind("inotify wd:", 0) != 0 || ino == std::string::npos) continue;
        // Skips the five characters of " ino:" and reads hexadecimal up to the next blank, so
        // "ino:1f sdev:" gives 31.
        watched.insert(std::strtoull(line.c_str() + ino + 5, nullptr, 16));
      }
    }
    // std::includes needs both ranges sorted, which std::set guarantees. Further watches on other
    // folders do no harm.
    if (std::includes(watched.begin(), watched.end(), wanted.begin(), wanted.end())) return true;
  }
  return false;
}

Pid Installation::SiblingPid(Sibling sibling) const {
  DWORD pid = 0;
  // A service that is still starting or stopping may have a process id, but counts as 0 here.
  return State(ServiceName(sibling), &pid) == SERVICE_RUNNING ? pid : 0;
}

std::vector<Request> Installation::Requests(Sibling sibling) const {
  std::istringstream in(test::ReadAll(RecordPath(sibling)));
  std::vector<Request> out;
  // A copy, so each call reads the whole record again and skips the same lines.
  std::size_t skip = sibling == Sibling::kServer ? server_skip_ : backup_skip_;
  for (std::string line; std::getline(in, line);) {
    // getline removes the line feed and leaves the carriage return, which marks a finished line.
    // Without this check a half-written "stop 31" could be taken for process 31 instead of 312.
    if (line.empty() || line.back() != '\r') break;  // a line still being written
    if (skip > 0) {
      --skip;
      continue;
    }
    std::istringstream words(line);
    Request r;
    // The trailing carriage return is white space to the stream, so it does not end up in either
    // field.
    words >> r.what >> r.pid;
    out.push_back(r);
  }
  return out;
}

std::vector<std::string> Installation::Commands() const {
  std::vector<std::string> out;
  // All of the backup's requests come before the server's, so the order says nothing about timing
  // between the two siblings.
  for (const Sibling sibling : {Sibling::kBackup, Sibling::kServer}) {
    for (const Request& r : Requests(sibling)) {
      out.push_back(r.what + " " + Narrow(ServiceName(sibling)));
    }
  }
  return out;
}

void Installation::SetBackupDatabase(const std::string& answer) {
  // Replaced in one step, so that an attach never reads half a file.
  const fs::path staging = ServiceFolder() / "fbclient-stand-in.new";
  test::WriteAll(staging, answer + "\r\n");
  ASSERT_TRUE(MoveFileExW(staging.wstring().c_str(),
                          (ServiceFolder() / "fbclient-stand-in.txt").wstring().c_str(),
                          MOVEFILE_REPLACE_EXISTING))
      << GetLastError();
}

void Installation::SetTaskRunning(bool running) { SetBackupDatabase(running ? "task" : "idle"); }

void Installation::DropFile(Watched watched, const std::string& name) {
  const fs::path folder = watched == Watched::kExecutables ? ExeFolder() : DbFolder();
  // Written outside both watched folders, so that the watch sees the finished file arrive by a
  // rename and not its creation and writing.
  const fs::path staging = root_ / ("staging-" + name);
  test::WriteAll(staging, "new version of " + name + "\r\n");
  ASSERT_TRUE(MoveFileExW(staging.wstring().c_str(), (folder / name).wstring().c_str(),
                          MOVEFILE_REPLACE_EXISTING))
      << GetLastError();
}

std::string Installation::LogText() const {
  return FromAnsi(test::ReadAll(ServiceFolder() / "LOG_CvBackup_upt.txt"));
}

std::chrono::milliseconds Installation::Real(long long service_ms) const {
  // The cast drops fractions, and the added millisecond keeps the wait from being shorter than the
  // scaled time: 20000 ms at a scale of 0.25 gives 5001 ms.
  return std::chrono::milliseconds(
      static_cast<long long>(static_cast<double>(service_ms) * options_.time_scale) + 1);
}

}  // namespace cvb::test
