// Shared libraries through dlopen: RTLD_NODELETE keeps a loaded library
// mapped after its handle is closed.  A library named by its path runs as the
// service's account: it is loaded only when nobody but root and that account
// could have put it there (checked at every attempt, so a file planted after
// a failed one is refused as well).

#include <dlfcn.h>

#include "base/shared_library.h"
#include "base/trusted_file.h"

namespace cvb {

struct SharedLibrary::Handle {
  explicit Handle(void* h) : raw(h) {}
  ~Handle() { (void)dlclose(raw); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void* raw;
};

SharedLibrary::SharedLibrary(std::unique_ptr<Handle> handle, std::string file, std::string what)
    : handle_(std::move(handle)), file_(std::move(file)), what_(std::move(what)) {}

SharedLibrary::~SharedLibrary() = default;

std::unique_ptr<SharedLibrary> SharedLibrary::Load(const std::string& file,
                                                   const std::string& what) {
  if (file.find('/') != std::string::npos) {
    const std::string untrusted = UntrustedFileReason(file);
    if (!untrusted.empty()) {
      throw std::runtime_error("Cannot load the " + what + " " + file + ": refused, " + untrusted);
    }
  }
  (void)dlerror();
  void* raw = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (raw == nullptr) {
    const char* reason = dlerror();
    throw std::runtime_error("Cannot load the " + what + " " + file + ": " +
                             (reason != nullptr ? reason : "unknown reason"));
  }
  return std::unique_ptr<SharedLibrary>(
      new SharedLibrary(std::make_unique<Handle>(raw), file, what));
}

bool SharedLibrary::IsFullPath(const std::string& file) { return !file.empty() && file[0] == '/'; }

void (*SharedLibrary::Symbol(const char* name) const)() {
  (void)dlerror();
  void* symbol = dlsym(handle_->raw, name);
  if (symbol == nullptr) {
    std::string text = "The " + what_ + " " + file_ + " lacks the function " + name;
    throw std::runtime_error(text);
  }
  return reinterpret_cast<void (*)()>(symbol);
}

}  // namespace cvb
