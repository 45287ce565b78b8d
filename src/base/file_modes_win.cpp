#include "base/file_modes.h"

namespace cvb {

// "N": the C runtime opens the handle not inheritable, so a tool the service
// starts meanwhile does not hold the file.
FileModes SystemFileModes() {
  FileModes modes;
  modes.read = "rbN";
  modes.append = "abN";
  return modes;
}

}  // namespace cvb
