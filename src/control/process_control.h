#pragma once

#include <cstdint>
#include <string>

namespace cvb {

class ProcessList;
class ServiceControl;

// The sibling services and the image names their processes are found by.
inline constexpr const char* kBackupService = "CorvaneSistemasBackup";
inline constexpr const char* kAppServerService = "CorvaneSistemasClientServer";

// Whether any running process has this image name, ignoring the case of
// ASCII letters; compares the name after the last path separator, or else the
// whole name.  Every entry is visited.
bool IsRunningProcess(ProcessList& processes, const std::string& exeFileName);

// Id of the first process whose image name equals `ProcessName` exactly; 0
// when there is none or the walk fails.
std::uint32_t GetPID(ProcessList& processes, const std::string& ProcessName);

// The parameter text handed to the service-control tool: " stop CorvaneSistemasBackup".
std::string ServiceCommandText(const std::string& action, const std::string& service);

// Hands the command to the service-control tool and returns at once.
void RunServiceCommand(ServiceControl& control, const std::string& action,
                       const std::string& service);

}  // namespace cvb
