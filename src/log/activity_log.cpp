#include "log/activity_log.h"

namespace cvb {
std::string MaskAddress(std::string_view message, std::string_view) {
  return std::string(message);
}
ActivityLog::ActivityLog(std::string exe_dir, Clock& clock, TextCodec& codec,
                         RegionalFormat& regional, std::string central_address)
    : exe_dir_(std::move(exe_dir)),
      clock_(clock),
      codec_(codec),
      regional_(regional),
      central_address_(std::move(central_address)) {}
void ActivityLog::Write(const std::string&, const std::string&) {}
std::string ActivityLog::Path() const { return exe_dir_ + "LOG_CvBackup_upt.txt"; }
}  // namespace cvb
