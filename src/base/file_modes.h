#pragma once

#include <string>

namespace cvb {

// The fopen modes the core opens its files with.  The plain modes are the C
// library's own; the platform layer adds what keeps the descriptor from being
// inherited by a tool the service starts meanwhile (SystemFileModes).
struct FileModes {
  std::string read = "rb";
  std::string append = "ab";
};

// The platform's modes (platform layer).  The host puts them in the Platform
// the core is handed; the core never calls this itself.
FileModes SystemFileModes();

}  // namespace cvb
