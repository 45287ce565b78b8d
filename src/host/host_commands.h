#pragma once

// What both hosts do the same way with the command line: which switch runs
// what, /check, /status, and the live status's answer.

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "config/settings_file.h"
#include "host/command_line.h"
#include "host/system_platform.h"
#include "log/counting_event_log.h"

namespace cvb {

class TCorvaneSistemasBackup_upt;

// What a host does for each command; each returns the process's exit status.
struct HostSwitches {
  std::function<int(bool install, bool silent)> install;
  std::function<int()> check;
  std::function<int()> version;
  std::function<int(bool json)> status;
  std::function<int()> run_service;
};

// Runs the command of `line`.
int RunCommandLine(const CommandLine& line, const HostSwitches& switches);

// Writes text to the console as the platform wants it (Windows: "\n" becomes
// "\r\n").
using ConsoleWrite = std::function<void(const std::string& text)>;

// /check: the settings (`load_settings`, which raises what it refuses), the
// platform made from them, and the check's report on `out`; a failure on
// `err`.  Returns the exit status.
int CheckCommand(const PlatformParts& parts, const std::function<LoadedSettings()>& load_settings,
                 EventLog& event_log, std::ostream& out, std::ostream& err);

// Asks the running service (AskStatus on the platform's channel).
using StatusAsk =
    std::function<int(std::string_view request, std::string& answer, std::string& error)>;

// /status (/status /json): the running service's answer on `out`, or why
// there is none on `err`.  Returns the exit status.
int StatusCommand(bool json, const StatusAsk& ask, const ConsoleWrite& out,
                  const ConsoleWrite& err);

// The live status's answer to `request`, made on the status server's thread;
// empty for a request it does not know.
std::string AnswerStatus(TCorvaneSistemasBackup_upt& service, const CountingEventLog& log,
                         std::string_view request);

}  // namespace cvb
