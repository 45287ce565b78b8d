// Windows: the process snapshot (Toolhelp) and the service-control tool
// (ShellExecuteW "sc") are not part of this build yet.  The list visits
// nothing and the tool reports, once, that it cannot run, through the same
// report a tool that cannot be started uses.
#include <mutex>

#include "control/system_control.h"

namespace cvb {

namespace {
class UnavailableProcessList : public ProcessList {
 public:
  void Walk(const std::function<bool(std::uint32_t, std::string_view)>&) override {}
  std::string_view NameSeparators() const override { return "\\:"; }
};

class UnavailableServiceControl : public ServiceControl {
 public:
  explicit UnavailableServiceControl(std::function<void(const std::string&)> report)
      : report_(std::move(report)) {}
  void Run(const std::string& action, const std::string& service) override {
    std::call_once(reported_, [&] {
      if (report_) {
        report_("sc " + action + " " + service +
                ": the service-control tool is not available on this build yet");
      }
    });
  }

 private:
  std::function<void(const std::string&)> report_;
  std::once_flag reported_;
};
}  // namespace

std::unique_ptr<ProcessList> MakeSystemProcessList() {
  return std::make_unique<UnavailableProcessList>();
}

std::unique_ptr<ProcessList> MakeProcessListAt(std::string) {
  return std::make_unique<UnavailableProcessList>();
}

std::unique_ptr<ServiceControl> MakeSystemServiceControl(
    const std::string&, std::function<void(const std::string&)> report) {
  return std::make_unique<UnavailableServiceControl>(std::move(report));
}

}  // namespace cvb
