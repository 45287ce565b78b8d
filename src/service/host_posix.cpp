#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <exception>
#include <iostream>
#include <thread>
#include <vector>

#include "control/system_control.h"
#include "log/system_text.h"
#include "service/UMain.h"
#include "service/check.h"
#include "service/command_line.h"
#include "service/host.h"
#include "service/install_messages.h"
#include "service/real_clock.h"
#include "service/settings_file.h"
#include "service/system_host.h"
#include "supervision/system_clients.h"

namespace cvb {

namespace {

// Every platform object the service object borrows, kept alive together.
struct SystemPlatform {
  std::unique_ptr<RealClock> clock;
  std::unique_ptr<EventLog> event_log;
  std::unique_ptr<TextCodec> codec;
  std::unique_ptr<RegionalFormat> regional;
  std::unique_ptr<ProcessList> processes;
  std::unique_ptr<ServiceControl> services;
  std::unique_ptr<FolderWatcher> folders;
  std::unique_ptr<FirebirdClient> firebird;
  std::unique_ptr<MySqlClient> mysql;
  Platform platform;
};

std::unique_ptr<SystemPlatform> MakeSystemPlatform(const Settings& settings,
                                                   std::unique_ptr<EventLog> event_log) {
  auto sys = std::make_unique<SystemPlatform>();
  sys->clock = std::make_unique<RealClock>(settings.TimeScale);
  sys->event_log = std::move(event_log);
  sys->codec = MakeSystemCodec(settings.CodePage);
  sys->regional = MakeSystemRegional();
  sys->processes = MakeSystemProcessList();
  sys->services = MakeSystemServiceControl(
      settings.ServiceControlTool,
      [log = sys->event_log.get()](const std::string& m) { log->Error(kExecutableName, m); });
  sys->folders = MakeSystemFolderWatcher();
  sys->firebird = MakeSystemFirebirdClient();
  sys->mysql = MakeSystemMySqlClient();
  Platform& p = sys->platform;
  p.clock = sys->clock.get();
  p.event_log = sys->event_log.get();
  p.codec = sys->codec.get();
  p.regional = sys->regional.get();
  p.processes = sys->processes.get();
  p.services = sys->services.get();
  p.folders = sys->folders.get();
  p.firebird = sys->firebird.get();
  p.mysql = sys->mysql.get();
  p.exe_dir = ExecutableDir();
  p.path_separator = "/";
  p.settings = settings;
  return sys;
}

std::string StartFailureText(const std::string& message) {
  return "Service failed on start: " + message;
}

int InstallOrUninstall(bool install, bool silent) {
  try {
    if (install) {
      InstallService();
    } else {
      UninstallService();
    }
  } catch (const std::exception& e) {
    std::cerr << (install ? InstallFailureText(e.what()) : UninstallFailureText(e.what()))
              << std::endl;
    return 1;
  }
  if (!silent) {
    std::cout << (install ? InstallSuccessText() : UninstallSuccessText()) << std::endl;
  }
  return 0;
}

int Check() {
  LoadedSettings loaded;
  try {
    loaded = LoadSettings();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  auto sys = MakeSystemPlatform(loaded.settings, MakeSystemEventLog());
  return RunCheck(sys->platform, loaded.source, std::cout, std::cerr);
}

// Runs as the service in the foreground, as systemd starts it: the main loop
// on this thread, the start handler and then the control requests (SIGTERM,
// SIGINT) on the service thread.
int RunService() {
  std::unique_ptr<EventLog> event_log = MakeSystemEventLog();
  LoadedSettings loaded;
  try {
    loaded = LoadSettings();
  } catch (const std::exception& e) {
    event_log->Error(kServiceName, StartFailureText(e.what()));
    return 1;
  }

  // Control requests are taken by the service thread with sigwait: block them
  // in every thread before any thread exists.
  sigset_t controls;
  sigemptyset(&controls);
  sigaddset(&controls, SIGTERM);
  sigaddset(&controls, SIGINT);
  pthread_sigmask(SIG_BLOCK, &controls, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto sys = MakeSystemPlatform(loaded.settings, std::move(event_log));
  EventLog& log = *sys->platform.event_log;
  MainLoop loop(*sys->platform.clock,
                [&log](const std::string& message) { log.Error(kExecutableName, message); });
  TCorvaneSistemasBackup_upt service(sys->platform, loop);

  std::atomic<int> status{0};
  std::thread service_thread([&] {
    bool started = true;
    try {
      service.ServiceStart(started);
    } catch (const std::exception& e) {
      log.Error(kServiceName, StartFailureText(e.what()));
      status = 1;
      loop.Quit();
      return;
    }
    sd_notify(0, "READY=1");
    int sig = 0;
    while (sigwait(&controls, &sig) == 0) {
      if (sig == SIGTERM || sig == SIGINT) break;
    }
    // A stop runs no code of the program and writes no activity-log line:
    // the loop finishes the handler it runs, then the process ends.
    sd_notify(0, "STOPPING=1");
    loop.Quit();
  });

  loop.Run();
  service_thread.join();
  // The nightly thread and the watch threads are not waited for.
  std::fflush(nullptr);
  _exit(status.load());
}

}  // namespace

int RunProcess(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  const std::vector<std::string> args(argv + 1, argv + argc);
  const CommandLine line = ParseCommandLine(args);
  switch (line.command) {
    case Command::kInstall:
      return InstallOrUninstall(true, line.silent);
    case Command::kUninstall:
      return InstallOrUninstall(false, line.silent);
    case Command::kCheck:
      return Check();
    case Command::kRunService:
      break;
  }
  return RunService();
}

}  // namespace cvb
