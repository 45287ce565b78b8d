#include "supervision/mysql_api_posix.h"

#include <dlfcn.h>

#include <stdexcept>

namespace cvb {

// A dlopen handle, closed when the last user lets go of it.
struct MySqlApi::Module {
  explicit Module(void* h) : handle(h) {}
  ~Module() { dlclose(handle); }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  void* handle;
};

namespace {

template <typename Fn>
bool Resolve(void* handle, const char* name, Fn& fn, std::string& missing) {
  fn = reinterpret_cast<Fn>(dlsym(handle, name));
  if (fn == nullptr) {
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  return fn != nullptr;
}

// Loads one library; returns null and fills `why` when it cannot be used.
std::shared_ptr<MySqlApi> TryLoad(const std::string& library, std::string& why) {
  // RTLD_NODELETE: the client library keeps per-process state (and may run
  // code at exit); it stays mapped even after our last handle is closed.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* error = dlerror();
    why = error != nullptr ? error : library + ": cannot be loaded";
    return nullptr;
  }
  auto api = std::make_shared<MySqlApi>();
  api->module = std::make_shared<MySqlApi::Module>(handle);
  api->library = library;
  api->family = library.find("mysqlclient") != std::string::npos ? MySqlApi::Family::kMySql
                                                                 : MySqlApi::Family::kMariaDb;
  std::string missing;
  Resolve(handle, "mysql_server_init", api->server_init, missing);
  Resolve(handle, "mysql_init", api->init, missing);
  Resolve(handle, "mysql_options", api->options, missing);
  Resolve(handle, "mysql_real_connect", api->real_connect, missing);
  Resolve(handle, "mysql_close", api->close, missing);
  Resolve(handle, "mysql_error", api->error, missing);
  Resolve(handle, "mysql_errno", api->error_number, missing);
  Resolve(handle, "mysql_ping", api->ping, missing);
  Resolve(handle, "mysql_real_query", api->real_query, missing);
  Resolve(handle, "mysql_store_result", api->store_result, missing);
  Resolve(handle, "mysql_field_count", api->field_count, missing);
  Resolve(handle, "mysql_num_rows", api->num_rows, missing);
  Resolve(handle, "mysql_free_result", api->free_result, missing);
  Resolve(handle, "mysql_real_escape_string", api->real_escape_string, missing);
  if (!missing.empty()) {
    why = library + ": missing " + missing;
    return nullptr;
  }
  // Initialise the library once, before any thread calls mysql_init.
  if (api->server_init(0, nullptr, nullptr) != 0) {
    why = library + ": the library failed to initialise";
    return nullptr;
  }
  return api;
}

}  // namespace

std::shared_ptr<const MySqlApi> LoadMySqlApi(const std::vector<std::string>& libraries) {
  std::string reasons;
  for (const std::string& library : libraries) {
    std::string why;
    if (auto api = TryLoad(library, why)) return api;
    if (!reasons.empty()) reasons += "; ";
    reasons += why;
  }
  throw std::runtime_error("The MySQL client library could not be loaded (" + reasons + ")");
}

}  // namespace cvb
