#include "base/file_modes.h"

namespace cvb {

FileModes SystemFileModes() {
  FileModes modes;
#if defined(__GLIBC__)
  // Close-on-exec, so that a tool started by another thread while a file is
  // open does not inherit the descriptor.
  modes.read = "rbe";
  modes.append = "abe";
#endif
  return modes;
}

}  // namespace cvb
