#include "control/process_control.h"

#include "control/process_list.h"
#include "control/service_control.h"

namespace cvb {

bool IsRunningProcess(ProcessList&, const std::string&) { return false; }
std::uint32_t GetPID(ProcessList&, const std::string&) { return 0; }
std::string ServiceCommandText(const std::string& action, const std::string& service) {
  return " " + action + " " + service;
}
void RunServiceCommand(ServiceControl& control, const std::string& action,
                       const std::string& service) {
  control.Run(action, service);
}

}  // namespace cvb
