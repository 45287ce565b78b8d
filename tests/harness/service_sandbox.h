#pragma once

// A whole installation in a folder, for tests of the real executable (Linux):
//
//   <root>/svc/CvBackup_upt             a copy of the executable; its activity log
//                                       LOG_CvBackup_upt.txt lands beside it
//   <root>/settings.conf                the service's settings (mode 600)
//   <root>/opt/Corvane/ServidorApl/CVNCliente.ini
//   <root>/repo/S36, <root>/repo/SCRIPTS/S36   the two watched folders
//   <root>/bin/CvBackup.exe, <root>/bin/CvClienteServidor.exe   stand-in siblings
//   <root>/service-control.sh           the stand-in service-control tool; it
//                                       records every command in service-control.log
//
// The backup database is the Firebird test server (CVB_FB_*), the central
// database the MariaDB test server (CVB_MYSQL_*), both started by the
// project's scripts.  Waits poll real events only (files, processes).

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/child_process.h"
#include "harness/log_lines.h"

namespace cvb::test {

struct SandboxOptions {
  // The build folder (the executable, build/standin_service) and the checkout
  // (scripts/demo/service-control.sh); a test passes CVB_BINARY_DIR and
  // CVB_SOURCE_DIR.
  std::string binary_dir;
  std::string source_dir;
  double time_scale = 0.05;  // a minute of the service is 3 s
  int entidade_id = 7;
  std::string ip_http = "SRVTESTE";
  // Seconds the stand-in tool lets pass between a stop command and the end of
  // the sibling, as a real service takes a moment to stop.
  double stop_delay_s = 0.2;
  // The central server's address (Servidor_BD_MySql); empty: the MariaDB
  // test server's.  The port is always the service's own.
  std::string central_host;
  // More environment for the service (and the tool and siblings it starts).
  std::map<std::string, std::string> env;
};

class ServiceSandbox {
 public:
  static constexpr const char* kBackupService = "CorvaneSistemasBackup";
  static constexpr const char* kServerService = "CorvaneSistemasClientServer";

  // Builds the sandbox; fails the current test (check HasFatalFailure) when
  // a test server's environment is missing.
  explicit ServiceSandbox(const std::string& name, SandboxOptions options = {});
  ~ServiceSandbox();  // stops the service and the siblings it left running
  ServiceSandbox(const ServiceSandbox&) = delete;
  ServiceSandbox& operator=(const ServiceSandbox&) = delete;

  const std::string& root() const { return root_; }
  std::string ExeFolder() const { return root_ + "/repo/S36"; }
  std::string DbFolder() const { return root_ + "/repo/SCRIPTS/S36"; }
  std::string LogPath() const { return root_ + "/svc/LOG_CvBackup_upt.txt"; }

  // Runs the stand-in tool as the service would ("start", kBackupService).
  void RunTool(const std::string& action, const std::string& service);
  // Starts a sibling through the tool and waits until it runs; the command is
  // then taken off service-control.log, so that the log holds only the
  // service's own commands.
  void StartSibling(const std::string& service);
  // The pid of the sibling's running stand-in, if one runs.
  std::optional<pid_t> SiblingPid(const std::string& service) const;
  // Whether the stand-in `pid` of the sibling has ended.
  bool SiblingGone(pid_t pid, const std::string& service) const;
  // Ends the sibling's stand-in by hand (SIGKILL), as a crash would.
  void KillSibling(const std::string& service);

  // The backup database's answer: a task in progress ('S') or not ('N').
  void SetTaskRunning(bool running);

  void StartService();
  ChildProcess& service() { return *service_; }
  bool ServiceRunning();
  // Runs `CvBackup_upt /status` (with /json) as an administrator would;
  // returns its exit status and what it printed.
  int AskStatus(bool json, std::string& out, std::string& err);
  // Whether the service holds an inotify watch on both watched folders (from
  // /proc/PID/fdinfo): a change made from then on reaches it.
  bool WatchesInPlace() const;

  std::string LogText() const;
  std::vector<LogLine> Log() const { return ParseLog(LogText()); }
  // Lines of service-control.log: "stop CorvaneSistemasBackup", ...
  std::vector<std::string> ToolCommands() const;

  // Waits until the log has at least `n` lines / the tool at least `n` commands.
  bool WaitForLog(std::size_t n, std::chrono::milliseconds limit);
  bool WaitForToolCommands(std::size_t n, std::chrono::milliseconds limit);

  // Real time that `program_ms` of the service's time take, for limits.
  std::chrono::milliseconds Real(long long program_ms) const;

 private:
  std::map<std::string, std::string> Env() const;
  std::string Isql(const std::string& script);

  SandboxOptions options_;
  std::string root_;
  std::string fb_host_, fb_port_, fb_database_, fb_user_, fb_password_;
  std::unique_ptr<ChildProcess> service_;
};

}  // namespace cvb::test
