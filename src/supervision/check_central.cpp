/*
 * Returns true at once, using neither argument and writing nothing.
 */
#include "service/check.h"

namespace cvb {
bool CheckCentralDatabase(TCorvaneSistemasBackup_upt&, std::ostream&) { return true; }
}  // namespace cvb
