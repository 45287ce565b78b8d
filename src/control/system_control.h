#pragma once

#include <functional>
#include <memory>
#include <string>

#include "control/process_list.h"
#include "control/service_control.h"

namespace cvb {

// The running processes of this machine, read afresh on every walk.
std::unique_ptr<ProcessList> MakeSystemProcessList();
// The same over another process file system root (a prepared folder in tests).
std::unique_ptr<ProcessList> MakeProcessListAt(std::string proc_root);

// `tool` is the service-control tool (the setting ServiceControlTool).  The
// object reaps the tools it started for as long as it lives.  A tool that
// cannot be started is passed to `report` (once until a start succeeds again).
std::unique_ptr<ServiceControl> MakeSystemServiceControl(
    const std::string& tool, std::function<void(const std::string&)> report = {});

}  // namespace cvb
