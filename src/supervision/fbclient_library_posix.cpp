// Loads libfbclient with dlopen and resolves the ISC functions the probe uses.

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "supervision/fbclient_library.h"

namespace cvb {

const char* const kFbClientLibrary = "libfbclient.so.2";

namespace {

// A dlopen handle, closed unless it is kept.
class DlHandle {
 public:
  explicit DlHandle(void* handle) : handle_(handle) {}
  ~DlHandle() {
    if (handle_ != nullptr) (void)dlclose(handle_);
  }
  DlHandle(const DlHandle&) = delete;
  DlHandle& operator=(const DlHandle&) = delete;
  void* get() const { return handle_; }
  // The client library starts threads and registers exit handlers of its
  // own; unloading it while the process runs is not safe, so a library that
  // loaded completely stays loaded.
  void Keep() { handle_ = nullptr; }

 private:
  void* handle_;
};

template <typename Fn>
void Resolve(void* handle, const std::string& library, const char* name, Fn& fn) {
  (void)dlerror();
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    throw std::runtime_error("The Firebird client library " + library + " lacks the function " +
                             name);
  }
  fn = reinterpret_cast<Fn>(symbol);
}

FbClientApi LoadApi(const std::string& library) {
  (void)dlerror();
  DlHandle handle(dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (handle.get() == nullptr) {
    const char* reason = dlerror();
    throw std::runtime_error("Cannot load the Firebird client library " + library + ": " +
                             (reason != nullptr ? reason : "unknown reason"));
  }
  FbClientApi api;
  void* h = handle.get();
  Resolve(h, library, "isc_attach_database", api.isc_attach_database);
  Resolve(h, library, "isc_detach_database", api.isc_detach_database);
  Resolve(h, library, "isc_start_transaction", api.isc_start_transaction);
  Resolve(h, library, "isc_commit_transaction", api.isc_commit_transaction);
  Resolve(h, library, "isc_rollback_transaction", api.isc_rollback_transaction);
  Resolve(h, library, "isc_dsql_allocate_statement", api.isc_dsql_allocate_statement);
  Resolve(h, library, "isc_dsql_prepare", api.isc_dsql_prepare);
  Resolve(h, library, "isc_dsql_describe", api.isc_dsql_describe);
  Resolve(h, library, "isc_dsql_execute", api.isc_dsql_execute);
  Resolve(h, library, "isc_dsql_fetch", api.isc_dsql_fetch);
  Resolve(h, library, "isc_dsql_free_statement", api.isc_dsql_free_statement);
  Resolve(h, library, "fb_interpret", api.fb_interpret);
  handle.Keep();
  return api;
}

}  // namespace

const FbClientApi& LoadFbClient(const std::string& library) {
  static std::mutex mutex;
  static std::map<std::string, FbClientApi> loaded;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = loaded.find(library);
  if (it == loaded.end()) it = loaded.emplace(library, LoadApi(library)).first;
  return it->second;
}

}  // namespace cvb
