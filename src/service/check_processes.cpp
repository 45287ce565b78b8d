#include <cstdint>
#include <ostream>
#include <string>

#include "control/process_control.h"
#include "service/UMain.h"
#include "service/check.h"

namespace cvb {
namespace {

void PrintProcess(std::ostream& out, const std::string& image, std::uint32_t pid) {
  out << image << ": ";
  if (pid != 0) {
    out << "running (pid " << pid << ")\n";
  } else {
    out << "not running\n";
  }
}

}  // namespace

// The two siblings as the service looks for them: the backup service's process
// as the watchdog finds it (any letter case), the application server's as the
// nightly restart finds it (exact name).
bool CheckProcesses(TCorvaneSistemasBackup_upt& svc, std::ostream& out) {
  PrintProcess(out, image::kBackup, FindRunningProcess(*svc.platform().processes, image::kBackup));
  PrintProcess(out, image::kAppServer, svc.GetPID(image::kAppServer));
  return true;
}

}  // namespace cvb
