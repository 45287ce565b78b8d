/*
 * Gives fixed answers: BuildConnection returns true and leaves its arguments alone, and
 * GetBKPemAndamento returns false.
 */
#include "service/UMain.h"
#include "supervision/fb_connection.h"

namespace cvb {
bool TCorvaneSistemasBackup_upt::BuildConnection(FbConnection&, const std::string&,
                                                 const std::string&, const std::string&) {
  return true;
}
bool TCorvaneSistemasBackup_upt::GetBKPemAndamento() { return false; }
}  // namespace cvb
