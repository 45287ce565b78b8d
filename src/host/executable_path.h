#pragma once

#include <string>

namespace cvb {

// Full path of the running executable, and its folder ending in the path
// separator (the activity log is written there).
std::string ExecutablePath();
std::string ExecutableDir();

}  // namespace cvb
