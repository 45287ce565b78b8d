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

#include <string>

namespace cvb {

struct Platform;

// The administrator's dry run: reads the settings (already loaded into
// `platform`) and the client configuration file exactly as a start does, and
// prints one `Name: value` line per item.  Writes nothing to the activity log,
// starts no timer or thread.  Returns the exit status: 0 when every part could
// be read and asked, 1 otherwise (the reason on `err`).
int RunCheck(const Platform& platform, const std::string& settings_source, std::ostream& out,
             std::ostream& err);

}  // namespace cvb
