#pragma once

#include <string>

namespace cvb {

// The service runs `exe` as root and writes its activity log beside it
// (following links): the executable and its folder must belong to root (or
// to the account checking, the installing one) and must not be writable by
// group or others, or whoever can write there could change what runs as root
// or plant a link in place of the log.  Raises std::runtime_error naming the
// file or folder, why, and the command that mends it.  Checked by /install
// and at every start.
void CheckExecutableIsRoots(const std::string& exe);

}  // namespace cvb
