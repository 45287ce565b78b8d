// Loads the Firebird client library and resolves the ISC functions the probe
// uses.

#include <map>
#include <mutex>
#include <stdexcept>

#include "base/shared_library.h"
#include "clients/fbclient_library.h"

namespace cvb {

namespace {

// The function pointers in api come from library, which is kept beside them so that it lives as
// long as they do.
struct LoadedClient {
  std::unique_ptr<SharedLibrary> library;
  FbClientApi api;
};

LoadedClient LoadApi(const std::string& file, const LibraryLoader& load) {
  LoadedClient loaded;
  loaded.library = load(file, "Firebird client library");
  const SharedLibrary& lib = *loaded.library;
  FbClientApi& api = loaded.api;
  lib.Resolve("isc_attach_database", api.isc_attach_database);
  lib.Resolve("isc_detach_database", api.isc_detach_database);
  lib.Resolve("isc_start_transaction", api.isc_start_transaction);
  lib.Resolve("isc_commit_transaction", api.isc_commit_transaction);
  lib.Resolve("isc_rollback_transaction", api.isc_rollback_transaction);
  lib.Resolve("isc_dsql_allocate_statement", api.isc_dsql_allocate_statement);
  lib.Resolve("isc_dsql_prepare", api.isc_dsql_prepare);
  lib.Resolve("isc_dsql_describe", api.isc_dsql_describe);
  lib.Resolve("isc_dsql_execute", api.isc_dsql_execute);
  lib.Resolve("isc_dsql_fetch", api.isc_dsql_fetch);
  lib.Resolve("isc_dsql_free_statement", api.isc_dsql_free_statement);
  lib.Resolve("fb_interpret", api.fb_interpret);
  // The one optional function: its absence is caught here and leaves a null pointer that callers
  // must test, while a failure in the lines above leaves LoadApi and rejects the whole library.
  try {
    lib.Resolve("fb_cancel_operation", api.fb_cancel_operation);
  } catch (const std::runtime_error&) {
    api.fb_cancel_operation = nullptr;
  }
  return loaded;
}

}  // namespace

const FbClientApi& LoadFbClient(const std::vector<std::string>& libraries,
                                const LibraryLoader& load) {
  static std::mutex mutex;
  // Keyed by the whole list, so the same names in another order load separately. Map nodes do not
  // move, so references handed out stay valid as entries are added.
  static std::map<std::vector<std::string>, LoadedClient> loaded;
  // Held through the loading too, so two first callers cannot load the same list twice.
  std::lock_guard<std::mutex> lock(mutex);
  auto it = loaded.find(libraries);
  if (it != loaded.end()) return it->second.api;
  std::string reasons;
  for (const std::string& library : libraries) {
    try {
      // LoadApi runs before emplace, so a failure adds no entry and the next library is tried.
      return loaded.emplace(libraries, LoadApi(library, load)).first->second.api;
    } catch (const std::runtime_error& e) {
      if (!reasons.empty()) reasons += "; ";
      reasons += e.what();
    }
  }
  if (reasons.empty()) reasons = "No Firebird client library is named";
  throw std::runtime_error(reasons);
}

}  // namespace cvb
