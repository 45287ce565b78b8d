#pragma once

#include <memory>
#include <string>

namespace cvb {

// The program-files folder as the system records it (the registry on
// Windows).  Where the system records none, the service falls back to the
// ProgramFilesDir setting.
class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // The folder stored, or empty text when its key cannot be opened or the
  // value does not exist.  Raises std::runtime_error "Invalid data type for
  // '<value>'" for a value that is not text.
  virtual std::string ProgramFilesDir() = 0;
};

// The system's record (Windows registry, 32-bit view, read access).
std::unique_ptr<KnownFolders> MakeSystemKnownFolders();

}  // namespace cvb
