/*
 * Maps a parsed command to one call on the functions its host supplies, and holds the parts of
 * /check and /status that both hosts share. StatusCommand sends one of two request constants, and
 * AnswerStatus, in the running service, compares against the same two.
 */
#include "host/host_commands.h"

#include <exception>
#include <memory>

#include "host/status_server.h"
#include "service/UMain.h"
#include "service/check.h"
#include "service/status_text.h"

namespace cvb {

int RunCommandLine(const CommandLine& line, const HostSwitches& switches) {
  switch (line.command) {
    case Command::kInstall:
      return switches.install(true, line.silent);
    case Command::kUninstall:
      return switches.install(false, line.silent);
    case Command::kCheck:
      return switches.check();
    case Command::kVersion:
      return switches.version();
    case Command::kStatus:
      return switches.status(line.json);
    // Leaves the switch instead of returning, so a value that matches no case also ends in
    // run_service.
    case Command::kRunService:
      break;
  }
  return switches.run_service();
}

int CheckCommand(const PlatformParts& parts, const std::function<LoadedSettings()>& load_settings,
                 EventLog& event_log, std::ostream& out, std::ostream& err) {
  LoadedSettings loaded;
  // Declared outside the try because RunCheck needs the platform afterwards; what RunCheck throws
  // is not caught here.
  std::unique_ptr<SystemPlatform> sys;
  try {
    loaded = load_settings();
    sys = MakeSystemPlatform(parts, loaded.settings, event_log);
  } catch (const std::exception& e) {
    err << e.what() << '\n' << std::flush;
    return 1;
  }
  return RunCheck(sys->platform, loaded.source, out, err);
}

int StatusCommand(bool json, const StatusAsk& ask, const ConsoleWrite& out,
                  const ConsoleWrite& err) {
  std::string answer, error;
  const int code = ask(json ? kStatusJsonRequest : kStatusTextRequest, answer, error);
  if (code != 0) {
    err(error + "\n");
    return code;
  }
  out(answer);
  return 0;
}

std::string AnswerStatus(TCorvaneSistemasBackup_upt& service, const CountingEventLog& log,
                         std::string_view request) {
  if (request != kStatusTextRequest && request != kStatusJsonRequest) return {};
  ServiceStatus status = service.StatusNow();
  // The count is kept by the host's log, not the service, so it is filled in before either form is
  // made.
  status.event_log_failures = log.Failures();
  return request == kStatusJsonRequest ? StatusJson(status) : StatusText(status);
}

}  // namespace cvb
