// Shared libraries through dlopen: RTLD_NODELETE keeps a loaded library
// mapped after its handle is closed.  A library named by its path runs as the
// service's account: it is loaded only when nobody but root and that account
// could have put it there (checked at every attempt, so a file planted after
// a failed one is refused as well).

#include <dlfcn.h>

#include <memory>

#include "base/owner_posix.h"
#include "base/system_library.h"
#include "base/trusted_file.h"

namespace cvb {

std::unique_ptr<SharedLibrary> LoadSystemLibrary(const std::string& file, const std::string& what) {
  if (file.find('/') != std::string::npos) {
    const std::string untrusted = UntrustedFileReason(file);
    if (!untrusted.empty()) {
      throw std::runtime_error("Cannot load the " + what + " " + file + ": refused, " + untrusted);
    }
  }
  (void)dlerror();
  UniqueLibrary handle(dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
  if (!handle) {
    const char* reason = dlerror();
    throw std::runtime_error("Cannot load the " + what + " " + file + ": " +
                             (reason != nullptr ? reason : "unknown reason"));
  }
  // The finder holds the handle: a shared_ptr, since a Finder is copyable.
  auto held = std::make_shared<UniqueLibrary>(std::move(handle));
  return std::make_unique<SharedLibrary>(file, what, [held](const char* name) {
    return reinterpret_cast<SharedLibrary::Address>(dlsym(held->get(), name));
  });
}

bool IsFullLibraryPath(const std::string& file) { return !file.empty() && file[0] == '/'; }

}  // namespace cvb
