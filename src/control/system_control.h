#pragma once

#include <memory>
#include <string>

#include "control/process_list.h"
#include "control/service_control.h"

namespace cvb {

std::unique_ptr<ProcessList> MakeSystemProcessList();
// `tool` is the service-control tool (the setting ServiceControlTool).
std::unique_ptr<ServiceControl> MakeSystemServiceControl(const std::string& tool);

}  // namespace cvb
