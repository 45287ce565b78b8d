#pragma once

#include <cstdint>
#include <string>

#include "base/identity.h"

namespace cvb {

class ProcessList;
class ServiceControl;

// The two actions handed to the service-control tool.
namespace action {
inline constexpr const char* kStop = "stop";
inline constexpr const char* kStart = "start";
}  // namespace action

// The lookups below count only privileged processes (ProcessList::Privileged):
// a program of the same name that any user can start is not a sibling.

// Whether any running process has this image name, ignoring the case of
// ASCII letters; compares the name after the last path separator, or else the
// whole name.  Looks first at the process it found last time (see
// ProcessList::LastFound); when that one no longer matches, every entry is
// visited.
bool IsRunningProcess(ProcessList& processes, const std::string& exeFileName);

// Id of the first process that IsRunningProcess's comparison matches; 0 when
// there is none.  For reports (the check switch).
std::uint32_t FindRunningProcess(ProcessList& processes, const std::string& exeFileName);

// Id of the first process whose image name equals `ProcessName` exactly; 0
// when there is none or the walk fails.
std::uint32_t GetPID(ProcessList& processes, const std::string& ProcessName);

// Hands the command to the service-control tool and returns at once; nothing
// is reported and nothing is logged.
void RunServiceCommand(ServiceControl& control, const std::string& action,
                       const std::string& service);

}  // namespace cvb
