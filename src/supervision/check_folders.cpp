/*
 * Returns true without looking at a folder or writing output.
 */
#include "service/check.h"

namespace cvb {
bool CheckFolders(TCorvaneSistemasBackup_upt&, std::ostream&) { return true; }
}  // namespace cvb
