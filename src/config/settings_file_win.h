#pragma once

#include <windows.h>

#include <string>

#include "config/settings_file.h"

namespace cvb {

// %ProgramData%\CvBackup_upt: the folder of the default settings file.
std::string DefaultSettingsFolder();

// An account that a file's security lets read it besides SYSTEM,
// Administrators and the file's owner.
struct OtherReader {
  std::string sid;   // "S-1-1-0"
  std::string name;  // "Everyone"
};

// The first allow entry of `dacl` that grants reading (the data, or generic
// read or all) to an account other than SYSTEM, Administrators and `owner`;
// entries that only pass on to children are not counted.  No DACL at all
// (`dacl_present` false or `dacl` null) lets everyone read.  Returns false
// when nobody else can read, and fills `reader` otherwise.
bool FindOtherReader(BOOL dacl_present, const ACL* dacl, PSID owner, OtherReader& reader);

// The command that leaves `path` to SYSTEM and Administrators and takes the
// reading right away from `reader`.
std::string RestrictCommand(const std::string& path, const OtherReader& reader);

}  // namespace cvb
