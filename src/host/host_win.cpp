#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/identity.h"
#include "base/owner_win.h"
#include "base/trusted_file.h"
#include "base/version.h"
#include "base/wide_win.h"
#include "config/known_folders.h"
#include "config/settings_file.h"
#include "host/command_line.h"
#include "host/console_win.h"
#include "host/event_log_win.h"
#include "host/executable_path.h"
#include "host/host.h"
#include "host/host_commands.h"
#include "host/install_report.h"
#include "host/install_win.h"
#include "host/service_controls_win.h"
#include "host/status_server.h"
#include "host/system_host.h"
#include "host/system_parts.h"
#include "host/version_text.h"
#include "log/counting_event_log.h"
#include "service/UMain.h"
#include "service/configuration.h"

namespace cvb {

namespace {

// The Windows pieces of the platform objects, the registry's well-known
// folders among them.
PlatformParts WindowsParts() {
  PlatformParts parts = SystemParts(ExecutableEventSource(), "\\");
  parts.known_folders = MakeSystemKnownFolders;
  return parts;
}

// Why the program's own file or folder cannot be trusted (whoever can change
// them chooses what SYSTEM runs, a DLL put beside it included); empty when
// it can.
std::string UntrustedExecutableReason() {
  const std::string exe = ExecutablePath();
  if (exe.empty())
    return "The program's own path cannot be read: " + WindowsErrorText(GetLastError());
  return UntrustedFileReason(exe);
}

std::vector<std::string> Arguments() {
  std::vector<std::string> args;
  int count = 0;
  const LocalMemory<wchar_t*> argv(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!argv) return args;
  for (int i = 1; i < count; ++i) args.push_back(Narrow(argv.get()[i]));
  return args;
}

void ShowInstallMessage(MessageKind kind, const std::string& text) {
  ShowMessageBox(kind == MessageKind::kError, text);
}

// The client configuration file (CVNCliente.ini) names the server that gets
// the backup database's password and the folders whose changes stop the
// backup service: a start refuses it while others can change it.  An older
// installer of the client may have loosened its folder; /install says so
// now, with the command that mends it, rather than leave it to the first
// start.  Empty when the file is not there (yet) or can be trusted.
std::string UntrustedClientConfigWarning() {
  try {
    const std::unique_ptr<KnownFolders> folders = MakeSystemKnownFolders();
    Platform platform;
    platform.known_folders = folders.get();
    platform.path_separator = "\\";
    const std::string path = ClientConfigPath(platform);
    if (GetFileAttributesW(Widen(path).c_str()) == INVALID_FILE_ATTRIBUTES) return {};
    const std::string reason = UntrustedFileReason(path);
    if (reason.empty()) return {};
    return "Warning: the service will not start while its client configuration file can be "
           "changed by others: " +
           reason;
  } catch (const std::exception& e) {
    return std::string("Warning: the client configuration file could not be checked: ") + e.what();
  }
}

int InstallOrUninstall(bool install, bool silent) {
  const int status = RunInstallSwitch(
      install, silent, [install] { install ? InstallService() : UninstallService(); },
      ShowInstallMessage);
  if (install && status == 0) {
    // Installed all the same (the file may be mended before the start);
    // with /silent only on stderr, which a scripted install reads.
    if (const std::string warning = UntrustedClientConfigWarning(); !warning.empty()) {
      if (silent) {
        WriteStandard(STD_ERROR_HANDLE, warning + "\r\n");
      } else {
        ShowMessageBox(true, warning);
      }
    }
  }
  return status;
}

// Text for the console, lines ending in CR LF.
std::string WithCrLf(const std::string& text) {
  std::string crlf;
  for (const char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

// /status: the running service's answer on stdout.
int AskStatusCommand(bool json) {
  return StatusCommand(
      json,
      [](std::string_view request, std::string& answer, std::string& error) {
        return AskStatus(StatusChannelPath(), request, answer, error);
      },
      [](const std::string& text) { WriteStandard(STD_OUTPUT_HANDLE, WithCrLf(text)); },
      [](const std::string& text) { WriteStandard(STD_ERROR_HANDLE, WithCrLf(text)); });
}

int Check() {
  const std::string untrusted = UntrustedExecutableReason();
  if (!untrusted.empty()) {
    WriteStandard(STD_ERROR_HANDLE, untrusted + "\r\n");
    return 1;
  }
  const std::unique_ptr<EventLog> event_log = MakeSystemEventLog();
  std::ostringstream out;
  std::ostringstream err;
  const int status = CheckCommand(WindowsParts(), LoadSettings, *event_log, out, err);
  WriteStandard(STD_OUTPUT_HANDLE, WithCrLf(out.str()));
  WriteStandard(STD_ERROR_HANDLE, WithCrLf(err.str()));
  return status;
}

// The service as the service control manager runs it.  One per process,
// reached by the system's callbacks through `g_host`.
class WindowsServiceHost {
 public:
  // `on_stop` ends the main loop: no handler starts after a stop request.
  // The host's own failures go to `log` under the service's failure source.
  WindowsServiceHost(TCorvaneSistemasBackup_upt* service, std::string settings_error, EventLog& log,
                     std::function<void()> on_stop)
      : service_(service),
        settings_error_(std::move(settings_error)),
        log_(log),
        source_(service->platform().failure_source),
        on_stop_(std::move(on_stop)),
        controls_([this](const SERVICE_STATUS& s) { SetStatus(s); }) {}

  void Controller(DWORD code) { controls_.Controller(code); }

  // The system's thread for the service: registers the control handler,
  // reports start-pending, runs the service thread and reports stopped.
  void Main();

  bool failed() const { return failed_.load(); }

 private:
  void SetStatus(const SERVICE_STATUS& status) {
    SERVICE_STATUS copy = status;
    if (handle_ != nullptr) (void)SetServiceStatus(handle_, &copy);
  }
  void ServiceThread();

  TCorvaneSistemasBackup_upt* service_;
  std::string settings_error_;
  EventLog& log_;
  std::string source_;
  std::function<void()> on_stop_;
  ServiceControls controls_;
  SERVICE_STATUS_HANDLE handle_ = nullptr;
  std::atomic<bool> failed_{false};
};

WindowsServiceHost* g_host = nullptr;

// The control handler registered with the service control manager: passes
// the code unchanged to the host's Controller.
void WINAPI ServiceController(DWORD CtrlCode) {
  if (g_host != nullptr) g_host->Controller(CtrlCode);
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  if (g_host != nullptr) g_host->Main();
}

void WindowsServiceHost::Main() {
  const std::wstring name = Widen(kServiceName);
  handle_ = RegisterServiceCtrlHandlerW(name.c_str(), ServiceController);
  if (handle_ == nullptr) {
    log_.Error(source_, WindowsErrorText(GetLastError()));
    failed_ = true;
    return;
  }
  controls_.ReportStartPending();
  std::thread service_thread([this] { ServiceThread(); });
  service_thread.join();
  // A stop runs no code of the program: the status is reported and the
  // dispatcher returns; the main loop finishes the handler it runs.  A start
  // that failed stops with an exit code, which the service manager counts
  // as a failure (its recovery starts the service again).
  if (failed_.load()) {
    controls_.ReportStartFailed();
  } else {
    controls_.ReportStopped();
  }
}

void WindowsServiceHost::ServiceThread() {
  bool started = true;
  try {
    if (!settings_error_.empty()) throw std::runtime_error(settings_error_);
    service_->ServiceStart(started);
  } catch (const std::exception& e) {
    log_.Error(kStartFailureSource, StartFailureText(e.what()));
    failed_ = true;
    return;
  }
  if (!started) return;
  controls_.ReportRunning();
  controls_.HandleRequests();
  // Stop or shutdown: the stop handler settles what the nightly restart owes
  // (it writes no activity-log line); the handler running on the main thread
  // finishes, no other one starts.
  try {
    service_->ServiceStop();
  } catch (const std::exception& e) {
    log_.Error(source_, e.what());
  }
  on_stop_();
}

// Runs as the service: the main loop on this thread, the dispatcher on a
// thread of its own, the start handler and the control requests on the
// service thread.
int RunService() {
  // Failures reported to the event log are counted for the status.  The
  // host keeps the log to the end, whatever fails on the way.
  CountingEventLog log(MakeSystemEventLog());
  LoadedSettings loaded;
  std::string settings_error;
  try {
    loaded = LoadSettings();
  } catch (const std::exception& e) {
    // Reported as a failed start once the service control manager starts
    // the service (run by hand, the dispatcher's own failure is reported).
    settings_error = e.what();
  }
  // The program's own file and folder come first: nothing it loads can be
  // trusted from a folder that others can write.
  if (const std::string untrusted = UntrustedExecutableReason(); !untrusted.empty()) {
    settings_error = untrusted;
  }
  // A part that fails is reported as a failed start as well; the service
  // runs on the defaults' platform until the service control manager hears
  // of it.
  const PlatformParts parts = WindowsParts();
  std::unique_ptr<SystemPlatform> sys;
  try {
    sys = MakeSystemPlatform(parts, loaded.settings, log);
  } catch (const std::exception& e) {
    if (settings_error.empty()) settings_error = e.what();
    Settings defaults;
    defaults.CodePage.clear();
    sys = MakeSystemPlatform(parts, defaults, log);
  }
  const std::string& source = parts.failure_source;
  MainLoop loop(*sys->platform.clock,
                [&log, &source](const std::string& message) { log.Error(source, message); });
  TCorvaneSistemasBackup_upt service(sys->platform, loop);
  service.Status().Identify(std::string(ProductVersion()), std::string(ProductPlatform()),
                            static_cast<std::uint32_t>(GetCurrentProcessId()), loaded.source);
  // The live status, over a named pipe for SYSTEM and Administrators.
  std::unique_ptr<StatusServer> status_server;
  try {
    status_server = StartStatusServer(
        StatusChannelPath(), "",
        [&service, &log](std::string_view request) { return AnswerStatus(service, log, request); });
  } catch (const std::exception& e) {
    log.Error(source, std::string("The live status is not available: ") + e.what());
  }
  WindowsServiceHost host(&service, settings_error, log, [&loop] { loop.Quit(); });
  g_host = &host;

  std::atomic<DWORD> dispatcher_error{0};
  std::thread dispatcher([&] {
    std::wstring name = Widen(kServiceName);
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) dispatcher_error = GetLastError();
    loop.Quit();
  });
  loop.Run();
  dispatcher.join();
  if (status_server) status_server->Stop();

  int status = 0;
  if (dispatcher_error.load() != 0) {
    // Run by hand: the dispatcher could not reach the service control
    // manager (1063).  The start handler never ran.
    ReportErrorEvent(EventKind::kNotRunAsService, source,
                     WindowsErrorText(dispatcher_error.load()));
    status = 1;
  } else if (host.failed()) {
    status = 1;
  }
  // The watch threads are not waited for (the stop's order: ServiceStop).
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(status));
}

// From here on, a library loaded without a full path (by this program, by
// the system on its behalf, or by a library it loads) is looked for only in
// the system folder and the program's own folder, never in the current folder
// or along PATH, where others may put a file of the same name.  A library
// named by its full path still loads from there.  Windows 7 has the call only
// with its update KB2533623: without it, the current folder at least is taken
// out of the search.
void RestrictLibrarySearch() {
  using SetDefault = BOOL(WINAPI*)(DWORD);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const auto set_default = kernel != nullptr
                               ? reinterpret_cast<SetDefault>(reinterpret_cast<void*>(
                                     GetProcAddress(kernel, "SetDefaultDllDirectories")))
                               : nullptr;
  if (set_default == nullptr ||
      !set_default(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR)) {
    (void)SetDllDirectoryW(L"");
  }
}

}  // namespace

int RunProcess(int, char**) {
  RestrictLibrarySearch();
  HostSwitches switches;
  switches.install = InstallOrUninstall;
  switches.check = Check;
  switches.version = [] {
    // On the output when there is one (a console, a script); a message
    // box otherwise (started from Explorer).
    if (HasStandardHandle(STD_OUTPUT_HANDLE)) {
      WriteStandard(STD_OUTPUT_HANDLE, VersionText() + "\r\n");
    } else {
      ShowMessageBox(false, VersionText());
    }
    return 0;
  };
  switches.status = AskStatusCommand;
  switches.run_service = RunService;
  return RunCommandLine(ParseCommandLine(Arguments()), switches);
}

}  // namespace cvb
