/*
 * Returns true without querying a database or writing any output.
 */
#include "service/check.h"

namespace cvb {
bool CheckBackupDatabase(TCorvaneSistemasBackup_upt&, std::ostream&) { return true; }
}  // namespace cvb
