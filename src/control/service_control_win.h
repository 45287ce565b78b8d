#pragma once

#include <functional>
#include <memory>
#include <string>

#include "control/service_control.h"

namespace cvb {

// The system's service-control tool: sc.exe in the system folder, by its full
// path.  Raises std::runtime_error when the system folder cannot be had.
std::wstring SystemServiceControlTool();

// The service-control tool run through the shell: ShellExecuteW(nullptr,
// "open", file, " <action> <service>", "", SW_HIDE), not waited for.  The
// system's is SystemServiceControlTool() (MakeSystemServiceControl); the tests also name a file
// that cannot be launched.  A launch that fails (a result of 32 or less) is
// passed to `report`, once for each run of failures with the same result.
std::unique_ptr<ServiceControl> MakeShellServiceControl(
    std::wstring file, std::function<void(const std::string&)> report);

}  // namespace cvb
