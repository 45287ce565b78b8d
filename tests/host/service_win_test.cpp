// The real CvBackup_upt.exe under Wine's service control manager: install,
// start, pause, continue, stop, uninstall; a start that fails; a run by hand;
// /check.  Wine's sc.exe has no `qc`, so the registration is read with
// QueryServiceConfigW, which is what `sc qc` shows on Windows.  Services of
// the prefix run in the pt_BR locale (scripts/windows/wine_prefix.sh).
#include <windows.h>

#include <gtest/gtest.h>
#include <sddl.h>

#include <regex>

#include "base/owner_win.h"
#include "base/wide_win.h"
#include "config/settings_file_win.h"
#include "host/event_sources_win.h"
#include "host/service_recovery_win.h"
#include "win/standin.h"
#include "win/win_fixture.h"

namespace cvb {
namespace {

using test::ReadAll;
using test::RunResult;
using test::WaitFor;
using test::WriteAll;

constexpr const wchar_t* kTestedService = L"CorvaneSistemasBackup_upt";
constexpr const char* kDisplay = "Atualizador do Serviço de Backup da Corvane Sistemas - CvBackup";
constexpr const wchar_t* kCurrentVersionKey = L"Software\\Microsoft\\Windows\\CurrentVersion";

// The ANSI code page's bytes of UTF-8 text, as the program writes a message
// to a redirected output.
std::string Ansi(const std::string& utf8) {
  const std::wstring wide = Widen(utf8);
  const int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// An installation in a folder of its own: the executable in a folder whose
// name holds a blank, the Program Files folder of the registry's 32-bit view
// pointed at a folder holding Corvane\ServidorApl\CVNCliente.ini.
class WindowsService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(exe_dir_);
    const std::string built = test::ProgramDir() + CVB_EXE_NAME;
    ASSERT_TRUE(CopyFileW(Widen(built).c_str(), exe_.wstring().c_str(), FALSE)) << built;
    // A repository whose name the ANSI code page cannot hold needs a file in
    // UTF-8 with its byte-order mark.
    WriteAll(program_files_ / "Corvane" / "ServidorApl" / "CVNCliente.ini",
             std::string(utf8_ini_ ? "\xEF\xBB\xBF" : "") +
                 "ENT_CODIGO=7\r\nIP_HTTP=cliente7\r\n36=127.0.0.1/3050:C:\\Dados\\BACKUP.FDB\r\n"
                 "REPOSITORIO=" +
                 (utf8_ini_ ? Narrow(repo_.wstring()) : repo_.string()) + "\r\n");
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kCurrentVersionKey, 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, key_.put(), nullptr),
              ERROR_SUCCESS);
    SetProgramFiles(Narrow(program_files_.wstring()));
    manager_.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager_);
  }

  void TearDown() override {
    if (const UniqueServiceHandle s = Open(SERVICE_ALL_ACCESS)) {
      SERVICE_STATUS status{};
      ControlService(s.get(), SERVICE_CONTROL_STOP, &status);
      WaitFor([&] { return State() == SERVICE_STOPPED; }, std::chrono::seconds(20));
      DeleteService(s.get());
    }
    std::error_code ignored;
    std::filesystem::remove(SettingsPath(), ignored);
    RegDeleteValueW(key_.get(), L"ProgramFilesDir");
  }

  void SetProgramFiles(const std::string& folder) {
    const std::wstring text = Widen(folder);
    ASSERT_EQ(RegSetValueExW(key_.get(), L"ProgramFilesDir", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }

  // The service, when it is registered.
  UniqueServiceHandle Open(DWORD access) const {
    return UniqueServiceHandle(OpenServiceW(manager_.get(), kTestedService, access));
  }

  static std::filesystem::path SettingsPath() {
    return std::filesystem::path(DefaultSettingsFolder()) / "CvBackup_upt.conf";
  }

  RunResult RunExe(const std::wstring& arguments, const std::wstring& env_name = L"",
                   const std::wstring& env_value = L"") {
    return test::Run(L"\"" + exe_.wstring() + L"\" " + arguments, env_name, env_value);
  }

  DWORD State(DWORD* pid = nullptr, DWORD* exit_code = nullptr, DWORD* specific = nullptr) {
    const UniqueServiceHandle s = Open(SERVICE_QUERY_STATUS);
    if (!s) return 0;
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(s.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed)) {
      return 0;
    }
    if (pid != nullptr) *pid = status.dwProcessId;
    if (exit_code != nullptr) *exit_code = status.dwWin32ExitCode;
    if (specific != nullptr) *specific = status.dwServiceSpecificExitCode;
    return status.dwCurrentState;
  }

  bool Control(DWORD code) {
    const UniqueServiceHandle s = Open(SERVICE_ALL_ACCESS);
    SERVICE_STATUS status{};
    return s && ControlService(s.get(), code, &status) != FALSE;
  }

  bool Start() {
    const UniqueServiceHandle s = Open(SERVICE_ALL_ACCESS);
    return s && StartServiceW(s.get(), 0, nullptr) != FALSE;
  }

  std::string Log() const { return ReadAll(exe_dir_ / "LOG_CvBackup_upt.txt"); }

  test::TempDir root_{"cvb-svc", "C:\\"};
  std::filesystem::path exe_dir_ = root_.path() / "Cv Backup";
  std::filesystem::path exe_ = exe_dir_ / "CvBackup_upt.exe";
  std::filesystem::path program_files_ = root_.path() / "Program Files (x86)";
  std::filesystem::path repo_ = root_.path() / "repo";
  bool utf8_ini_ = false;
  UniqueKey key_;
  UniqueServiceHandle manager_;
};

TEST_F(WindowsService, InstallRegistersTheValuesASecondInstallFailsUninstallRemoves) {
  const RunResult installed = RunExe(L"/install /silent");
  EXPECT_EQ(installed.exit_code, 0u) << installed.err;
  EXPECT_EQ(installed.out, "");

  {
    const UniqueServiceHandle s = Open(SERVICE_ALL_ACCESS);
    ASSERT_NE(s.get(), nullptr) << GetLastError();
    alignas(QUERY_SERVICE_CONFIGW) BYTE buffer[8192];
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceConfigW(s.get(), config, sizeof buffer, &needed));
    EXPECT_EQ(config->dwServiceType, 0x110u);
    EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(config->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    EXPECT_EQ(Narrow(config->lpBinaryPathName), "\"" + exe_.string() + "\"");
    EXPECT_EQ(Narrow(config->lpDisplayName), kDisplay);
    EXPECT_EQ(Narrow(config->lpServiceStartName), "LocalSystem");
    EXPECT_EQ(config->lpLoadOrderGroup == nullptr ? "" : Narrow(config->lpLoadOrderGroup), "");
    EXPECT_EQ(config->lpDependencies == nullptr ? "" : Narrow(config->lpDependencies), "");
    EXPECT_EQ(config->dwTagId, 0u);
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_TRUE(std::filesystem::is_directory(DefaultSettingsFolder()));
  }

  const RunResult again = RunExe(L"/install");
  EXPECT_EQ(again.exit_code, 1u);
  EXPECT_EQ(again.err,
            Ansi(std::string("Service \"") + kDisplay + "\" failed to install with error: \"" +
                 WindowsErrorText(ERROR_SERVICE_EXISTS) + "\"\r\n"));

  const RunResult removed = RunExe(L"-UNINSTALL");
  EXPECT_EQ(removed.exit_code, 0u) << removed.err;
  EXPECT_EQ(removed.out, "Service uninstalled successfully\r\n");
  EXPECT_FALSE(Open(SERVICE_ALL_ACCESS));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

// What /install writes beside the registration, and /uninstall removes: the
// description, the recovery (restart after 30 s at every failure, a stop
// with an exit code counted too), and the two event sources of the
// application event log with the executable as their message file.
// QueryServiceConfig2W is what `sc qdescription` and `sc qfailure` show.
TEST_F(WindowsService, InstallSetsRecoveryDescriptionAndEventSourcesUninstallRemovesThem) {
  const RunResult installed = RunExe(L"/install /silent");
  ASSERT_EQ(installed.exit_code, 0u) << installed.err;
  {
    const UniqueServiceHandle s = Open(SERVICE_QUERY_CONFIG);
    ASSERT_NE(s.get(), nullptr) << GetLastError();
    alignas(8) BYTE buffer[8192];
    DWORD needed = 0;
    ASSERT_TRUE(
        QueryServiceConfig2W(s.get(), SERVICE_CONFIG_DESCRIPTION, buffer, sizeof buffer, &needed))
        << GetLastError();
    const auto* description = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer);
    ASSERT_NE(description->lpDescription, nullptr);
    EXPECT_EQ(Narrow(description->lpDescription), kServiceDescription);
    std::printf("SERVICE_CONFIG_DESCRIPTION: %s\n", Narrow(description->lpDescription).c_str());

    // Wine's service manager (Wine 8) accepts the failure actions without
    // keeping them, and knows neither their query nor the flag: both answer
    // ERROR_INVALID_LEVEL there, which is printed.  On Windows the values
    // must be there.
    const bool has_actions = QueryServiceConfig2W(s.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buffer,
                                                  sizeof buffer, &needed);
    const DWORD actions_error = has_actions ? 0 : GetLastError();
    const auto* failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer);
    if (has_actions) {
      std::printf("SERVICE_CONFIG_FAILURE_ACTIONS: reset period %lu s, %lu actions",
                  static_cast<unsigned long>(failure->dwResetPeriod),
                  static_cast<unsigned long>(failure->cActions));
      for (DWORD i = 0; i < failure->cActions; ++i) {
        std::printf(", {type %d, delay %lu ms}", static_cast<int>(failure->lpsaActions[i].Type),
                    static_cast<unsigned long>(failure->lpsaActions[i].Delay));
      }
      std::printf("\n");
    } else {
      std::printf("SERVICE_CONFIG_FAILURE_ACTIONS: not answered, error %lu\n",
                  static_cast<unsigned long>(actions_error));
    }
    SERVICE_FAILURE_ACTIONS_FLAG flag{};
    const bool has_flag =
        QueryServiceConfig2W(s.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
                             reinterpret_cast<BYTE*>(&flag), sizeof flag, &needed);
    const DWORD flag_error = has_flag ? 0 : GetLastError();
    std::printf("SERVICE_CONFIG_FAILURE_ACTIONS_FLAG: %s\n",
                has_flag ? (flag.fFailureActionsOnNonCrashFailures ? "TRUE" : "FALSE")
                         : ("not answered, error " + std::to_string(flag_error)).c_str());
    if (test::UnderWine() && !has_actions) {
      EXPECT_EQ(actions_error, static_cast<DWORD>(ERROR_INVALID_LEVEL));
    } else {
      ASSERT_TRUE(has_actions) << actions_error;
      EXPECT_EQ(failure->dwResetPeriod, kFailureResetSeconds);
      ASSERT_EQ(failure->cActions, 3u);
      for (DWORD i = 0; i < failure->cActions; ++i) {
        EXPECT_EQ(failure->lpsaActions[i].Type, SC_ACTION_RESTART);
        EXPECT_EQ(failure->lpsaActions[i].Delay, 30000u);
      }
    }
    if (test::UnderWine() && !has_flag) {
      EXPECT_EQ(flag_error, static_cast<DWORD>(ERROR_INVALID_LEVEL));
    } else {
      ASSERT_TRUE(has_flag) << flag_error;
      EXPECT_TRUE(flag.fFailureActionsOnNonCrashFailures);
    }
  }
  for (const char* source : {"CorvaneSistemasBackup_upt", "CvBackup_upt"}) {
    const std::wstring key = EventSourceKey(source);
    wchar_t file[MAX_PATH];
    DWORD size = sizeof file;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EventMessageFile",
                           RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, file, &size),
              ERROR_SUCCESS)
        << source;
    EXPECT_EQ(Narrow(file), exe_.string()) << source;
    DWORD types = 0;
    size = sizeof types;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"TypesSupported", RRF_RT_REG_DWORD,
                           nullptr, &types, &size),
              ERROR_SUCCESS)
        << source;
    EXPECT_EQ(types, 7u) << source;
  }

  const RunResult removed = RunExe(L"/uninstall /silent");
  EXPECT_EQ(removed.exit_code, 0u) << removed.err;
  EXPECT_FALSE(Open(SERVICE_QUERY_STATUS));
  for (const char* source : {"CorvaneSistemasBackup_upt", "CvBackup_upt"}) {
    UniqueKey key;
    EXPECT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, EventSourceKey(source).c_str(), 0, KEY_READ, key.put()),
        ERROR_FILE_NOT_FOUND)
        << source;
  }
  // The settings folder /install made is gone with it, since it held nothing.
  EXPECT_FALSE(std::filesystem::exists(DefaultSettingsFolder()));
}

// Settings that the administrator wrote stay after /uninstall, for the next
// installation.
TEST_F(WindowsService, UninstallKeepsTheSettings) {
  ASSERT_EQ(RunExe(L"/install /silent").exit_code, 0u);
  WriteAll(SettingsPath(), "TimeScale=0.2\n");
  const RunResult removed = RunExe(L"/uninstall /silent");
  EXPECT_EQ(removed.exit_code, 0u) << removed.err;
  EXPECT_EQ(ReadAll(SettingsPath()), "TimeScale=0.2\n");
}

// Intervals run at a fifth (the watchdog every 2 s): pause and continue leave
// the timers going; a stop ends the process with no further line.
TEST_F(WindowsService, StartPauseContinueStop) {
  ASSERT_EQ(RunExe(L"/install /silent").exit_code, 0u);
  WriteAll(SettingsPath(), "TimeScale=0.2\n");
  ASSERT_TRUE(Start()) << GetLastError();
  ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_RUNNING; }));
  const std::string watchdog = "Timer_VerificaSrvBackupTimer-";
  ASSERT_TRUE(WaitFor([&] { return CountOf(Log(), watchdog) >= 1; })) << Log();
  const std::regex first(
      "SetPathFolder-\\d\\d/\\d\\d/\\d{4} - \\d\\d:\\d\\d:\\d\\d <<Coletando informa\xE7\xF5"
      "es do CVNCliente\\.ini>>\r\n");
  const std::string log = Log();
  EXPECT_TRUE(std::regex_search(log.substr(0, log.find('\n') + 1), first,
                                std::regex_constants::match_continuous))
      << log;

  ASSERT_TRUE(Control(SERVICE_CONTROL_PAUSE));
  ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_PAUSED; }));
  const int before_pause = CountOf(Log(), watchdog);
  EXPECT_TRUE(WaitFor([&] { return CountOf(Log(), watchdog) > before_pause; }))
      << "the watchdog goes on while paused";
  EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_PAUSED));
  ASSERT_TRUE(Control(SERVICE_CONTROL_CONTINUE));
  ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_RUNNING; }));

  // Stop just after a tick, so that no handler runs when the stop comes.
  const int seen = CountOf(Log(), watchdog);
  ASSERT_TRUE(WaitFor([&] { return CountOf(Log(), watchdog) > seen; }));
  const std::string at_stop = Log();
  DWORD pid = 0;
  State(&pid);
  const UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
  ASSERT_TRUE(Control(SERVICE_CONTROL_STOP));
  DWORD exit_code = 1;
  ASSERT_TRUE(WaitFor([&] { return State(nullptr, &exit_code) == SERVICE_STOPPED; }));
  EXPECT_EQ(exit_code, 0u);
  if (process) {
    EXPECT_EQ(WaitForSingleObject(process.get(), 20000), WAIT_OBJECT_0);
  }
  EXPECT_EQ(Log(), at_stop) << "a stop writes no line";
}

TEST_F(WindowsService, MissingConfigurationFileFailsTheStartWithAnEvent) {
  const char* system_log = std::getenv("CVB_WINE_SYSTEM_LOG");
  ASSERT_NE(system_log, nullptr) << "run under scripts/windows/wine_prefix.sh";
  std::string unix_path = system_log;
  for (char& c : unix_path) c = c == '/' ? '\\' : c;
  const std::filesystem::path events = "Z:" + unix_path;
  const std::size_t events_before = ReadAll(events).size();

  SetProgramFiles((root_.path() / "nowhere").string());
  ASSERT_EQ(RunExe(L"/install /silent").exit_code, 0u);
  ASSERT_TRUE(Start()) << GetLastError();
  bool ever_running = false;
  DWORD exit_code = 0;
  DWORD specific = 0;
  ASSERT_TRUE(WaitFor([&] {
    const DWORD state = State(nullptr, &exit_code, &specific);
    ever_running = ever_running || state == SERVICE_RUNNING;
    return state == SERVICE_STOPPED;
  }));
  EXPECT_FALSE(ever_running);
  // A failure to the service manager, which its recovery answers with a
  // restart (QueryServiceStatus, as `sc query` shows it).
  EXPECT_EQ(exit_code, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(specific, 1u);
  {
    const UniqueServiceHandle s = Open(SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(s.get(), &status));
    std::printf(
        "QueryServiceStatus after a failed start: state %lu, dwWin32ExitCode %lu, "
        "dwServiceSpecificExitCode %lu\n",
        static_cast<unsigned long>(status.dwCurrentState),
        static_cast<unsigned long>(status.dwWin32ExitCode),
        static_cast<unsigned long>(status.dwServiceSpecificExitCode));
  }
  ASSERT_TRUE(WaitFor([&] {
    return ReadAll(events).find("Service failed on start: ", events_before) != std::string::npos;
  })) << ReadAll(events).substr(events_before);
  const std::string event = ReadAll(events).substr(events_before);
  EXPECT_EQ(CountOf(event, "ReportEventW L\"Service failed on start: "), 1) << event;
  EXPECT_NE(event.find("CVNCliente.ini"), std::string::npos) << event;
  EXPECT_FALSE(std::filesystem::exists(exe_dir_ / "LOG_CvBackup_upt.txt"));
}

// Run by hand the executable reports the dispatcher's failure as an event;
// Wine prints the text of error events on the process's own Unix stderr,
// which only a Linux process sees: tests/win/run_by_hand.cmake checks it.
// Here: the process ends at once with status 1 and writes no activity log.
TEST_F(WindowsService, RunByHandEndsWithoutActivityLog) {
  const RunResult run = RunExe(L"");
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_FALSE(std::filesystem::exists(exe_dir_ / "LOG_CvBackup_upt.txt"));
}

TEST_F(WindowsService, CheckPrintsTheReport) {
  const RunResult run =
      RunExe(L"/check", L"CVBACKUP_UPT_SETTINGS", (root_.path() / "none.conf").wstring());
  const std::string repo = (root_.path() / "repo").string();
  for (const std::string& line :
       {std::string("Settings: (defaults)\r\n"),
        "Configuration file: " + program_files_.string() +
            "\\Corvane\\ServidorApl\\CVNCliente.ini\r\n",
        std::string("Entidade_ID: 7\r\n"), std::string("Entidade_HTTP: cliente7\r\n"),
        std::string("Patch_BD_Backup: 127.0.0.1/3050:C:\\Dados\\BACKUP.FDB\r\n"),
        "Str_Caminho_Pasta_Monitorar_EXE: " + repo + "\\S36\r\n",
        "Str_Caminho_Pasta_Monitorar_DB: " + repo + "\\SCRIPTS\\S36\r\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
}

// The sibling lines and the folder lines, from the real process list and
// folders: the backup service's program runs (its service is configured to
// run as this session's account, as every Wine process does), the
// application server's does not; the executables folder exists, the scripts
// folder does not.
TEST_F(WindowsService, CheckPrintsTheSiblingsAndTheFolders) {
  const std::wstring standin = L"\"" + test::StandinPath().wstring() + L"\"";
  const std::wstring account = test::CurrentAccount();
  test::RegisteredService backup(L"CorvaneSistemasBackup", standin, account);
  test::RegisteredService server(L"CorvaneSistemasClientServer", standin, account);
  test::StandinProcess running(root_.path() / "sibling" / "CvBackup.exe");
  const std::string repo = (root_.path() / "repo").string();
  std::filesystem::create_directories(repo + "\\S36");

  const RunResult run =
      RunExe(L"/check", L"CVBACKUP_UPT_SETTINGS", (root_.path() / "none.conf").wstring());
  for (const std::string& line :
       {"CvBackup.exe: running (pid " + std::to_string(running.pid()) + ")\r\n",
        std::string("CvClienteServidor.exe: not running\r\n"),
        "Folder_EXE: " + repo + "\\S36 (exists)\r\n",
        "Folder_DB: " + repo + "\\SCRIPTS\\S36 (missing: no watch will start)\r\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
}

// The same installation with every folder named in Portuguese and one
// character that code page 1252 lacks: the executable's folder, the
// program-files folder of the registry, the repository, the settings file
// and the client library.
class AccentedService : public WindowsService {
 protected:
  AccentedService() {
    exe_dir_ = root_.path() / L"Servi\u00e7o Atualiza\u00e7\u00e3o \u00e9 \u03a9";
    exe_ = exe_dir_ / "CvBackup_upt.exe";
    program_files_ = root_.path() / L"Arquivos de Programas (x86) \u00e7\u00e3\u00e9 \u03a9";
    repo_ = root_.path() / L"Reposit\u00f3rio A\u00e7\u00e3o \u00e9 \u03a9";
    utf8_ini_ = true;
  }
  std::string Utf8(const std::filesystem::path& path) const { return Narrow(path.wstring()); }
};

TEST_F(AccentedService, StartsLogsWatchesLoadsAndCheckAgrees) {
  std::filesystem::create_directories(repo_ / "S36");
  std::filesystem::create_directories(repo_ / "SCRIPTS" / "S36");
  // The stand-in Firebird client in a folder of its own, named by the setting;
  // it answers "a task runs" when it is the one loaded.
  const std::filesystem::path library_dir =
      root_.path() / L"Cliente Firebird \u00e7\u00e3\u00e9 \u03a9";
  std::filesystem::create_directories(library_dir);
  const std::string built = test::ProgramDir() + "fbclient-stand-in\\fbclient.dll";
  ASSERT_TRUE(
      CopyFileW(Widen(built).c_str(), (library_dir / "fbclient.dll").wstring().c_str(), FALSE))
      << built;
  WriteAll(library_dir / "fbclient-stand-in.txt", "task\r\n");
  const std::filesystem::path settings =
      root_.path() / L"Configura\u00e7\u00e3o \u00e9 \u03a9" / L"CvBackup_upt \u00e7\u00e3o.conf";
  WriteAll(settings,
           "TimeScale=0.2\nFirebirdClientLibrary=" + Utf8(library_dir / "fbclient.dll") + "\n");

  const RunResult check = RunExe(L"/check", L"CVBACKUP_UPT_SETTINGS", settings.wstring());
  EXPECT_EQ(check.exit_code, 1u) << "the central database is not reached in this test";
  // The report on a redirected output is in the ANSI code page: the names it
  // cannot hold are compared as the code page writes them.
  for (const std::string& line : {"Settings: " + Utf8(settings) + "\r\n",
                                  "Configuration file: " + Utf8(program_files_) +
                                      "\\Corvane\\ServidorApl\\CVNCliente.ini\r\n",
                                  "Folder_EXE: " + Utf8(repo_) + "\\S36 (exists)\r\n",
                                  "Folder_DB: " + Utf8(repo_) + "\\SCRIPTS\\S36 (exists)\r\n",
                                  std::string("GetBKPemAndamento: true\r\n")}) {
    EXPECT_NE(check.out.find(Ansi(line)), std::string::npos) << line << "\n"
                                                             << check.out << check.err;
  }

  // The service reads the default settings file.
  ASSERT_EQ(RunExe(L"/install /silent").exit_code, 0u);
  WriteAll(SettingsPath(),
           "TimeScale=0.2\nFirebirdClientLibrary=" + Utf8(library_dir / "fbclient.dll") + "\n");
  ASSERT_TRUE(Start()) << GetLastError();
  ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_RUNNING; }));
  ASSERT_TRUE(WaitFor([&] { return CountOf(Log(), "Timer_VerificaSrvBackupTimer-") >= 1; }))
      << Log();
  EXPECT_EQ(Log().rfind("SetPathFolder-", 0), 0u) << Log();
  // A change in the watched folder reaches the handler (dropped again until
  // the watch is in place).
  int dropped = 0;
  EXPECT_TRUE(WaitFor([&] {
    WriteAll(repo_ / "S36" / ("atualiza\u00e7\u00e3o-" + std::to_string(++dropped) + ".txt"), "x");
    return CountOf(Log(), "FolderMonitorChange-") >= 1;
  })) << Log();
  EXPECT_TRUE(Control(SERVICE_CONTROL_STOP));
  EXPECT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }));
}

// A settings folder that everyone can write is refused by the service's
// start and by /check, with the command that mends it.
TEST_F(WindowsService, SettingsInAFolderEveryoneCanWriteAreRefused) {
  const std::filesystem::path folder = root_.path() / L"aberta \u00e7\u00e3o";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(test::SetDacl(folder, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;WD)"));
  const std::filesystem::path settings = folder / "CvBackup_upt.conf";
  WriteAll(settings, "TimeScale=0.2\n");
  const RunResult check = RunExe(L"/check", L"CVBACKUP_UPT_SETTINGS", settings.wstring());
  EXPECT_EQ(check.exit_code, 1u);
  const std::string folder_text = Narrow(folder.wstring());
  EXPECT_NE(check.err.find(Ansi("\"" + folder_text +
                                "\" can be written, or its permissions "
                                "changed, by Everyone (S-1-1-0)")),
            std::string::npos)
      << check.err;
  EXPECT_NE(check.err.find(Ansi("icacls \"" + folder_text + "\" /inheritance:d && icacls \"" +
                                folder_text + "\" /remove:g *S-1-1-0")),
            std::string::npos)
      << check.err;
}

// A settings folder that someone else made first (any user can make folders
// in %ProgramData%) and that others can change is never adopted: /install
// refuses it with the command that mends it.
TEST_F(WindowsService, InstallRefusesASettingsFolderOthersCanChange) {
  const std::wstring folder = Widen(DefaultSettingsFolder());
  std::filesystem::create_directories(folder);
  const auto secure = [&](const wchar_t* sddl) { EXPECT_TRUE(test::SetDacl(folder, sddl)); };
  secure(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)");
  const RunResult installed = RunExe(L"/install /silent");
  secure(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_EQ(installed.exit_code, 1u);
  EXPECT_NE(installed.err.find("The settings folder was already there and is not safe to keep"),
            std::string::npos)
      << installed.err;
  EXPECT_NE(installed.err.find("/remove:g *S-1-1-0"), std::string::npos) << installed.err;
  EXPECT_FALSE(Open(SERVICE_QUERY_STATUS));
}

// The executable's own folder that everyone can write: /install refuses it.
TEST_F(WindowsService, InstallRefusesAFolderEveryoneCanWrite) {
  ASSERT_TRUE(test::SetDacl(exe_dir_, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x6;;;WD)"));
  const RunResult installed = RunExe(L"/install /silent");
  EXPECT_EQ(installed.exit_code, 1u);
  EXPECT_NE(installed.err.find("The program cannot be installed where others can change it"),
            std::string::npos)
      << installed.err;
  EXPECT_FALSE(Open(SERVICE_QUERY_STATUS));
}

// A client configuration file that others may change (an older installer of
// the client loosened Corvane\ServidorApl and what it holds): the start refuses
// it, so /install already warns of it (and installs all the same) and /check
// fails on it, both with the command that mends it.  Wine keeps of a file's
// rights only what its Unix mode can hold, so the others here are Everyone;
// that Users count alike is shown on the descriptors themselves
// (UntrustedSecurity tests).
TEST_F(WindowsService, InstallAndCheckTellOfAConfigurationFileOthersCanChange) {
  // Modify for others on the folder, inherited by the file, as such an
  // installer leaves them.
  const std::filesystem::path folder = program_files_ / "Corvane" / "ServidorApl";
  const std::filesystem::path ini = folder / "CVNCliente.ini";
  ASSERT_TRUE(test::SetDacl(folder, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;WD)"));
  ASSERT_TRUE(test::SetDacl(ini, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1301bf;;;WD)"));
  const std::string ini_text = Ansi("icacls \"" + Narrow(ini.wstring()) + "\"");
  const std::string others = "/remove:g *S-1-1-0";

  const RunResult installed = RunExe(L"/install /silent");
  EXPECT_EQ(installed.exit_code, 0u) << installed.err;
  EXPECT_TRUE(Open(SERVICE_QUERY_STATUS));
  EXPECT_EQ(installed.err.rfind("Warning: the service will not start while its client "
                                "configuration file can be changed by others: ",
                                0),
            0u)
      << installed.err;
  EXPECT_NE(installed.err.find(ini_text), std::string::npos) << installed.err;
  EXPECT_NE(installed.err.find(others), std::string::npos) << installed.err;

  const RunResult check = RunExe(L"/check");
  EXPECT_EQ(check.exit_code, 1u);
  EXPECT_NE(check.err.find("It is refused: "), std::string::npos) << check.err << check.out;
  EXPECT_NE(check.err.find(ini_text), std::string::npos) << check.err;
  EXPECT_NE(check.err.find(others), std::string::npos) << check.err;

  // Mended as the message says: no warning any more.
  ASSERT_TRUE(test::SetDacl(folder, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;WD)"));
  ASSERT_TRUE(test::SetDacl(ini, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;WD)"));
  ASSERT_EQ(RunExe(L"/uninstall /silent").exit_code, 0u);
  const RunResult again = RunExe(L"/install /silent");
  EXPECT_EQ(again.exit_code, 0u) << again.err;
  EXPECT_EQ(again.err, "");
}

}  // namespace
}  // namespace cvb
