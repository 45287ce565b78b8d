#pragma once

// The Firebird client library (fbclient), loaded at run time.  Only the
// platform layer includes this header: it needs the client's ibase.h.

#include <ibase.h>

#include <memory>
#include <string>

#include "supervision/firebird_client.h"

namespace cvb {

// The ISC C API functions the probe uses; every fbclient since 2.x exports
// them, so the program works with whatever client the site has.
struct FbClientApi {
  decltype(&::isc_attach_database) isc_attach_database = nullptr;
  decltype(&::isc_detach_database) isc_detach_database = nullptr;
  decltype(&::isc_start_transaction) isc_start_transaction = nullptr;
  decltype(&::isc_commit_transaction) isc_commit_transaction = nullptr;
  decltype(&::isc_rollback_transaction) isc_rollback_transaction = nullptr;
  decltype(&::isc_dsql_allocate_statement) isc_dsql_allocate_statement = nullptr;
  decltype(&::isc_dsql_prepare) isc_dsql_prepare = nullptr;
  decltype(&::isc_dsql_describe) isc_dsql_describe = nullptr;
  decltype(&::isc_dsql_execute) isc_dsql_execute = nullptr;
  decltype(&::isc_dsql_fetch) isc_dsql_fetch = nullptr;
  decltype(&::isc_dsql_free_statement) isc_dsql_free_statement = nullptr;
  decltype(&::fb_interpret) fb_interpret = nullptr;
};

// The client library's file name on this platform.
extern const char* const kFbClientLibrary;

// The functions of the client library `library`, loaded the first time they
// are asked for and kept for the life of the process.  Raises
// std::runtime_error naming the library when it cannot be loaded or lacks one
// of the functions; the next call tries again, so a client installed later is
// found without a restart.  Thread-safe.
const FbClientApi& LoadFbClient(const std::string& library);

// A Firebird client over the library `library` (loaded at its first query).
std::unique_ptr<FirebirdClient> MakeFirebirdClient(std::string library);

}  // namespace cvb
