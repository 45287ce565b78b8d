#include "host/command_line.h"

namespace cvb {

namespace {
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}
}  // namespace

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
  if (FindSwitch(args, "INSTALL")) {
    line.command = Command::kInstall;
  } else if (FindSwitch(args, "UNINSTALL")) {
    line.command = Command::kUninstall;
  } else if (FindSwitch(args, "CHECK")) {
    line.command = Command::kCheck;
  }
  return line;
}

}  // namespace cvb
