#pragma once

// The Firebird client library (fbclient), loaded at run time.  The same ISC
// code serves every platform; the function types come from the client's own
// ibase.h, so that the calling convention (__stdcall on 32-bit Windows) is
// the library's.

#include <ibase.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/shared_library.h"
#include "clients/firebird_client.h"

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
  // Present since Firebird 2.5; null in an older client, whose questions are
  // then bounded by the platform's limit alone.
  decltype(&::fb_cancel_operation) fb_cancel_operation = nullptr;
};

// The functions of the first of `libraries` that `load` loads and that
// exports them all, loaded the first time they are asked for and kept for the life of the
// process.  Raises std::runtime_error naming each library tried and why it
// could not be used ("Cannot load the Firebird client library <file>: ..." or
// "The Firebird client library <file> lacks the function <name>", joined by
// "; "); the next call tries again, so a client installed later is found
// without a restart.  Thread-safe.
const FbClientApi& LoadFbClient(const std::vector<std::string>& libraries,
                                const LibraryLoader& load);

// A bound on one whole question (attach, statement, detach), beyond the
// connect time-out the client library itself applies to the first exchange.
// Made by the platform layer when a question starts; it ends the question's
// wait for a server that stopped answering once `limit` has passed.
class QuestionLimit {
 public:
  virtual ~QuestionLimit() = default;
  // Whether the limit passed and the question was cut short.
  virtual bool Cut() const = 0;
};
using QuestionLimitFactory = std::function<std::unique_ptr<QuestionLimit>(std::chrono::seconds)>;

// A Firebird client over the first of `libraries` that `load` loads (at its
// first question), offering the login methods `login_methods` (a Firebird plugin
// list such as "Srp256,Srp"); each question is aborted through the library
// when its time is up, and bounded besides by what `limit` makes (nothing
// when empty).
std::unique_ptr<FirebirdClient> MakeIscFirebirdClient(std::vector<std::string> libraries,
                                                      LibraryLoader load,
                                                      QuestionLimitFactory limit,
                                                      std::string login_methods);

}  // namespace cvb
