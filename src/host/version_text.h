#pragma once

#include <string>

namespace cvb {

// What /version prints: the program's name, its version and the platform it
// was built for, e.g. "CvBackup_upt 1.0.0+g08b0842abc (windows-i686)".
std::string VersionText();

}  // namespace cvb
