/*
 * Turns the argument list into a CommandLine by searching the whole list for one switch at a time,
 * so the order of the tests, not of the arguments, picks the command.
 */
#include "host/command_line.h"

#include "base/ascii.h"

namespace cvb {

bool FindSwitch(const std::vector<std::string>& args, std::string_view name) {
  for (const std::string& arg : args) {
    if (!arg.empty() && (arg[0] == '/' || arg[0] == '-') &&
        EqualsIgnoringAsciiCase(std::string_view(arg).substr(1), name)) {
      return true;
    }
  }
  return false;
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  line.silent = FindSwitch(args, "SILENT");
  // "/UNINSTALL /INSTALL" therefore gives kInstall.
  if (FindSwitch(args, "INSTALL")) {
    line.command = Command::kInstall;
  } else if (FindSwitch(args, "UNINSTALL")) {
    line.command = Command::kUninstall;
  } else if (FindSwitch(args, "CHECK")) {
    line.command = Command::kCheck;
  } else if (FindSwitch(args, "VERSION")) {
    line.command = Command::kVersion;
  } else if (FindSwitch(args, "STATUS")) {
    line.command = Command::kStatus;
    // Looked up only in this branch: "/CHECK /JSON" leaves json false.
    line.json = FindSwitch(args, "JSON");
  }
  return line;
}

}  // namespace cvb
