/*
 * Supplies a process check that passes without looking at anything.
 */
#include "service/check.h"

namespace cvb {
bool CheckProcesses(TCorvaneSistemasBackup_upt&, std::ostream&) { return true; }
}  // namespace cvb
