#pragma once

#include <string>

namespace cvb {

// Why the program must not trust `path` (UTF-8) to choose what it runs or
// reads as the system's own account: the file, or a folder it depends on,
// can be written, or its permissions or owner changed, by someone other than
// the system's administrators, or it is not a regular file.  Empty when it
// can be trusted.  The text names the path and the command that mends it.
// Platform layer: only platform files call it.
std::string UntrustedFileReason(const std::string& path);

}  // namespace cvb
