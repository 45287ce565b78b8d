#pragma once

// Attaching to the backup database within a bound where nothing can end a
// stalled attach from outside: until the attach returns there is no
// attachment that fb_cancel_operation could abort, and the client library
// bounds only the connection's first exchange (the connect time-out).  A
// server that stops answering later in the login would hold the question
// until TCP gives up.
//
// The attach therefore runs on a thread of its own, which the question
// gives up at the bound.  The thread is left to finish in the library;
// when the library finally returns, the thread detaches the attachment it
// may have got and ends.  While such an attach is still outstanding, the
// next question fails at once instead of starting another thread that could
// hang the same way: at most one attach is ever given up.

#include <ibase.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "clients/fbclient_library.h"

namespace cvb {

// The attach did not end by its bound and was given up.
class AttachGivenUp : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AttachRunner {
 public:
  // isc_attach_database of `api`, on a thread of its own, for at most
  // `limit`: gives the attachment's handle with `status` as the library
  // set it.  Raises AttachGivenUp when the limit passes first, and
  // std::runtime_error at once while an attach given up before is still
  // waiting in the library.
  isc_db_handle Attach(const FbClientApi& api, const std::string& address, const char* dpb,
                       short dpb_size, ISC_STATUS* status, std::chrono::milliseconds limit);

  // Whether an attach given up is still waiting in the library.
  bool Outstanding() const { return *outstanding_; }

 private:
  // Shared with the thread, which may outlive this runner.
  std::shared_ptr<std::atomic<bool>> outstanding_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace cvb
