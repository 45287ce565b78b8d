#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cvb {

// Whether `name` is among the switches: an argument matches when its first
// character is "/" or "-" and the rest equals `name`, ignoring ASCII case.
bool FindSwitch(const std::vector<std::string>& args, std::string_view name);

enum class Command { kRunService, kInstall, kUninstall, kCheck, kVersion, kStatus };

struct CommandLine {
  Command command = Command::kRunService;
  bool silent = false;
  bool json = false;  // with kStatus: the status as JSON
};

// INSTALL is tested before UNINSTALL, then CHECK, then VERSION, then STATUS; none of them
// runs the service.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

}  // namespace cvb
