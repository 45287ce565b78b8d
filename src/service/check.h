#pragma once

#include <iosfwd>

namespace cvb {

class TCorvaneSistemasBackup_upt;

// Sections of the administrator's dry run (the CHECK switch).  Each prints its
// `Name: value` lines and returns false when its part failed.  None of them
// writes to the activity log or changes anything.
bool CheckProcesses(TCorvaneSistemasBackup_upt& svc, std::ostream& out);
bool CheckBackupDatabase(TCorvaneSistemasBackup_upt& svc, std::ostream& out);
bool CheckFolders(TCorvaneSistemasBackup_upt& svc, std::ostream& out);
bool CheckCentralDatabase(TCorvaneSistemasBackup_upt& svc, std::ostream& out);

}  // namespace cvb
