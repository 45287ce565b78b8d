#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <ext/stdio_sync_filebuf.h>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/identity.h"
#include "base/owner_posix.h"
#include "base/real_clock.h"
#include "base/version.h"
#include "config/settings_file.h"
#include "host/command_line.h"
#include "host/executable_guard.h"
#include "host/executable_path.h"
#include "host/host.h"
#include "host/host_commands.h"
#include "host/install_report.h"
#include "host/status_server.h"
#include "host/system_host.h"
#include "host/system_parts.h"
#include "host/system_platform.h"
#include "host/version_text.h"
#include "log/counting_event_log.h"
#include "service/UMain.h"
#include "service/status_text.h"

namespace cvb {

namespace {

// The Linux pieces of the platform objects.
PlatformParts LinuxParts() { return SystemParts(kExecutableName, "/"); }

// Tells systemd the service's state ("READY=1", "STOPPING=1") when it runs
// the service as Type=notify: one datagram to the socket that NOTIFY_SOCKET
// names (a path, or an abstract name after '@'), as sd_notify(3) sends it.
// The protocol is that one datagram; done here, it spares the process
// libsystemd and the six libraries that come with it (about 1 MiB resident).
// Outside systemd (no NOTIFY_SOCKET) nothing is sent; a message that cannot be
// sent at once is dropped, and the service runs on either way.
bool UnderServiceManager() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  return name != nullptr && (name[0] == '/' || name[0] == '@');
}

void NotifyServiceManager(const char* state) {
  if (!UnderServiceManager()) return;
  const char* name = std::getenv("NOTIFY_SOCKET");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(name);
  if (length < 2 || length >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, name, length);
  if (name[0] == '@') address.sun_path[0] = '\0';  // abstract: no terminating NUL
  const UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  (void)sendto(fd.get(), state, std::strlen(state), MSG_NOSIGNAL | MSG_DONTWAIT,
               reinterpret_cast<sockaddr*>(&address),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
}

// Keeps systemd's one-line status (STATUS=, shown by `systemctl status`)
// current: the board calls it after every change; a line is sent only when
// it differs from the last one sent.
class StatusLineNotifier {
 public:
  explicit StatusLineNotifier(StatusBoard& board) : board_(board) {}
  void Changed() {
    const std::string line = "STATUS=" + StatusLine(board_.Snapshot());
    std::lock_guard<std::mutex> lock(mutex_);
    if (line == last_) return;
    last_ = line;
    NotifyServiceManager(line.c_str());
  }

 private:
  StatusBoard& board_;
  std::mutex mutex_;
  std::string last_;
};

// Messages of the command-line switches go to stdout/stderr through stdio.
// The service itself never touches the standard streams: <iostream> would
// build them (and the locale behind them) in every run, about half a
// megabyte of the C++ library kept resident for nothing.
void PrintText(std::FILE* stream, const std::string& text) {
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
}

int InstallOrUninstall(bool install, bool silent) {
  return RunInstallSwitch(
      install, silent, [install] { install ? InstallService() : UninstallService(); },
      [](MessageKind kind, const std::string& text) {
        PrintText(kind == MessageKind::kError ? stderr : stdout, text + "\n");
      });
}

// The Firebird client library catches SIGTERM and SIGINT for a shutdown of
// its own that does not end the process, and a question may wait on a server
// for a while: /check changes nothing, so either signal ends it at once.  The
// signals are blocked in every thread (the library's too, which inherit the
// mask) and taken by a thread of their own.  That thread is left to the end of
// the process, not joined: it owns nothing and touches nothing but its own
// copy of the signal set, so the process may end (exit, with its static
// objects destroyed) while it waits in sigwait; a signal that comes during
// the exit only ends the process the sooner, with the same _exit.
void EndCheckOnStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::thread([stop] {
    int sig = 0;
    if (sigwait(&stop, &sig) == 0) _exit(128 + sig);
  }).detach();
}

int Check() {
  EndCheckOnStopSignals();
  const std::unique_ptr<EventLog> event_log = MakeSystemEventLog();
  __gnu_cxx::stdio_sync_filebuf<char> out_buffer(stdout);
  __gnu_cxx::stdio_sync_filebuf<char> err_buffer(stderr);
  std::ostream out(&out_buffer);
  std::ostream err(&err_buffer);
  return CheckCommand(LinuxParts(), LoadSettings, *event_log, out, err);
}

// Runs as the service in the foreground, as systemd starts it: the main loop
// on this thread, the start handler and then the control requests (SIGTERM,
// SIGINT) on the service thread.
// How long the tools started before the process ends are waited for: well
// within systemd's default stop time-out (90 s).
constexpr std::chrono::seconds kToolsAtExit{30};

int RunService() {
  // Control requests are taken by the service thread with sigwait: block them
  // in every thread before any thread exists (and before the settings are
  // read).  SIGHUP (a closed terminal, `systemctl kill -s HUP`, a habit of
  // administrators) is taken there too and means nothing to do: by default it
  // would end the service, and the unit would not bring it back.
  sigset_t controls;
  sigemptyset(&controls);
  sigaddset(&controls, SIGTERM);
  sigaddset(&controls, SIGINT);
  sigaddset(&controls, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &controls, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Failures reported to the event log are counted for the status.  The
  // host keeps the log to the end, whatever fails on the way.
  CountingEventLog log(MakeSystemEventLog());
  LoadedSettings loaded;
  try {
    // The activity log is written beside the executable: a folder that has
    // become writable by others since /install is refused at every start.
    const std::string exe = ExecutablePath();
    if (exe.empty()) throw std::runtime_error("Cannot find the executable's own path");
    CheckExecutableIsRoots(exe);
    loaded = LoadSettings();
  } catch (const std::exception& e) {
    log.Error(kStartFailureSource, StartFailureText(e.what()));
    return 1;
  }
  // A part that fails (a service-control tool refused, the user's inotify
  // instances used up) is reported as a failed start.
  const std::unique_ptr<SystemPlatform> sys =
      StartSystemPlatform(LinuxParts(), loaded.settings, log);
  if (!sys) return 1;
  const std::string& source = sys->platform.failure_source;
  MainLoop loop(*sys->platform.clock,
                [&log, &source](const std::string& message) { log.Error(source, message); });
  TCorvaneSistemasBackup_upt service(sys->platform, loop);
  service.Status().Identify(std::string(ProductVersion()), std::string(ProductPlatform()),
                            static_cast<std::uint32_t>(getpid()), loaded.source);
  StatusLineNotifier status_line(service.Status());
  // The status server, when its folder exists (the unit's runtime folder;
  // a run in the foreground outside systemd has none and offers no status).
  std::unique_ptr<StatusServer> status_server;
  const std::string status_path = StatusChannelPath();
  if (std::filesystem::is_directory(std::filesystem::path(status_path).parent_path())) {
    try {
      status_server = StartStatusServer(status_path, loaded.settings.StatusGroup,
                                        [&service, &log](std::string_view request) {
                                          return AnswerStatus(service, log, request);
                                        });
    } catch (const std::exception& e) {
      log.Error(source, std::string("The live status is not available: ") + e.what());
    }
  }

  std::atomic<int> status{0};
  std::thread service_thread([&] {
    bool started = true;
    try {
      service.ServiceStart(started);
    } catch (const std::exception& e) {
      log.Error(kStartFailureSource, StartFailureText(e.what()));
      status = 1;
      loop.Quit();
      return;
    }
    NotifyServiceManager("READY=1");
    // systemd's status line from the moment the service is ready.
    if (UnderServiceManager()) {
      service.Status().SetListener([&status_line] { status_line.Changed(); });
      status_line.Changed();
    }
    int sig = 0;
    while (sigwait(&controls, &sig) == 0) {
      if (sig == SIGTERM || sig == SIGINT) break;
    }
    // A stop writes no activity-log line: the nightly restart issues the
    // start it owes (an application server it stopped must not stay down),
    // the loop finishes the handler it runs, then the process ends.
    service.Status().SetListener({});
    NotifyServiceManager("STOPPING=1");
    try {
      service.ServiceStop();
    } catch (const std::exception& e) {
      log.Error(source, e.what());
    }
    loop.Quit();
  });

  loop.Run();
  service_thread.join();
  if (status_server) status_server->Stop();
  // A start the nightly restart owed at the stop must reach the service
  // manager before the process ends: once the main process is gone, systemd
  // ends what is left of the unit's processes, and a tool ended before it
  // spoke loses the start (the application server would stay down).  The
  // tools started so far are waited for, within systemd's own time for a stop.
  if (!sys->services->WaitForTools(kToolsAtExit)) {
    log.Error(source, "The service-control tool had not ended after " +
                          std::to_string(kToolsAtExit.count()) +
                          " s: a command given at the stop may not have been carried out");
  }
  // The watch threads are not waited for (the stop's order: ServiceStop).
  std::fflush(nullptr);
  _exit(status.load());
}

}  // namespace

int RunProcess(int argc, char** argv) {
  // One malloc arena for every thread.  glibc gives each thread that
  // allocates an arena of its own, whose freed memory stays resident for that
  // thread alone: the service thread's start-up work left about 80 KiB so in
  // an arena no one used again.  The service's few threads are idle nearly
  // always and seldom allocate at once, so they lose nothing by sharing one.
  // Before any thread exists, as mallopt requires of this setting.
  (void)mallopt(M_ARENA_MAX, 1);
  // The process holds the database passwords in memory: no core dump, and no
  // ptrace or /proc/PID/mem by processes of the same user without
  // CAP_SYS_PTRACE.  Before anything reads the settings.
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  std::setlocale(LC_ALL, "");
  const std::vector<std::string> args(argv + 1, argv + argc);
  HostSwitches switches;
  switches.install = InstallOrUninstall;
  switches.check = Check;
  switches.version = [] {
    std::printf("%s\n", VersionText().c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
  };
  switches.status = [](bool json) {
    return StatusCommand(
        json,
        [](std::string_view request, std::string& answer, std::string& error) {
          return AskStatus(StatusChannelPath(), request, answer, error);
        },
        [](const std::string& text) { PrintText(stdout, text); },
        [](const std::string& text) { PrintText(stderr, text); });
  };
  switches.run_service = RunService;
  return RunCommandLine(ParseCommandLine(args), switches);
}

}  // namespace cvb
