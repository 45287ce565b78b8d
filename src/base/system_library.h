#pragma once

// The platform's shared libraries (shared_library_posix.cpp,
// shared_library_win.cpp): the loader the platform layer hands to the core's
// database clients.

#include <memory>
#include <string>

#include "base/shared_library.h"

namespace cvb {

// A LibraryLoader.  A bare file name is found the platform's safe way
// (Linux: the dynamic loader's search; Windows: the program's own folder and
// the system folder, never the current folder or PATH); a full path is that
// file.
std::unique_ptr<SharedLibrary> LoadSystemLibrary(const std::string& file, const std::string& what);

// Whether `file` is a full path on this platform (Linux: it starts with "/";
// Windows: a drive letter and a separator, or a UNC path).
bool IsFullLibraryPath(const std::string& file);

}  // namespace cvb
