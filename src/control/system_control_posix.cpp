#include "control/system_control.h"

namespace cvb {
namespace {
class NoProcesses : public ProcessList {
 public:
  void Walk(const std::function<bool(std::uint32_t, std::string_view)>&) override {}
};
class NoServiceControl : public ServiceControl {
 public:
  void Run(const std::string&, const std::string&) override {}
};
}  // namespace
std::unique_ptr<ProcessList> MakeSystemProcessList() { return std::make_unique<NoProcesses>(); }
std::unique_ptr<ServiceControl> MakeSystemServiceControl(const std::string&) {
  return std::make_unique<NoServiceControl>();
}
}  // namespace cvb
