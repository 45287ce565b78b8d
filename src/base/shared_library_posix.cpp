// Shared libraries through dlopen: RTLD_NODELETE keeps a loaded library
// mapped after its handle is closed.  A library named by its path runs as the
// service's account: it is loaded only when nobody but root and that account
// could have put it there (checked at every attempt, so a file planted after
// a failed one is refused as well).

#include <dlfcn.h>

#include "base/owner_posix.h"
#include "base/system_library.h"
#include "base/trusted_file.h"

namespace cvb {

namespace {

class DlLibrary : public SharedLibrary {
 public:
  DlLibrary(UniqueLibrary handle, std::string file, std::string what)
      : SharedLibrary(std::move(file), std::move(what)), handle_(std::move(handle)) {}

 private:
  void (*Find(const char* name) const)() override {
    (void)dlerror();
    return reinterpret_cast<void (*)()>(dlsym(handle_.get(), name));
  }

  UniqueLibrary handle_;
};

}  // namespace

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
  return std::make_unique<DlLibrary>(std::move(handle), file, what);
}

bool IsFullLibraryPath(const std::string& file) { return !file.empty() && file[0] == '/'; }

}  // namespace cvb
