// Windows: the process snapshot (Toolhelp) is not part of this build yet; the
// list visits nothing, so no sibling is ever found running.
#include "control/process_list.h"

namespace cvb {

namespace {
class UnavailableProcessList : public ProcessList {
 public:
  void Walk(const std::function<bool(std::uint32_t, std::string_view)>&) override {}
  std::string_view NameSeparators() const override { return "\\:"; }
  bool Privileged(std::uint32_t) override { return false; }
};
}  // namespace

std::unique_ptr<ProcessList> MakeSystemProcessList() {
  return std::make_unique<UnavailableProcessList>();
}

std::unique_ptr<ProcessList> MakeProcessListAt(std::string) {
  return std::make_unique<UnavailableProcessList>();
}

}  // namespace cvb
