#pragma once

#include <memory>
#include <string>

#include "config/client_config.h"

namespace cvb {

// The well-known folders as the system records them (the registry on
// Windows).  Where the system records none, the service object falls back to
// the ProgramFilesDir setting.
class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // The folder stored for `folder`, or empty text when its key cannot be
  // opened or the value does not exist.  Raises std::runtime_error
  // "Invalid data type for '<value>'" for a value that is not text.
  virtual std::string Get(TWF_Folders folder) = 0;
};

// The system's record (Windows registry, 32-bit view, read access).
std::unique_ptr<KnownFolders> MakeSystemKnownFolders();

}  // namespace cvb
