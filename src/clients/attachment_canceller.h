#pragma once

// A bound on one question to the backup database that the Firebird client
// library enforces itself: once the time is up, the attachment is aborted
// (fb_cancel_operation with fb_cancel_abort, which the library allows from
// another thread while the attachment is in use and which closes the
// attachment's connection), so that whatever call waits for a server that
// stopped answering returns with a failure.

#include <ibase.h>

#include <chrono>
#include <mutex>

#include "base/real_clock_alarm.h"
#include "clients/fbclient_library.h"

namespace cvb {

class AttachmentCanceller {
 public:
  // Starts counting `limit`.  A client without fb_cancel_operation still
  // counts the time (Expired), but cannot abort anything.
  AttachmentCanceller(const FbClientApi& api, std::chrono::milliseconds limit);
  AttachmentCanceller(const AttachmentCanceller&) = delete;
  AttachmentCanceller& operator=(const AttachmentCanceller&) = delete;

  // The attachment that the question now uses: aborted at once when the
  // time is already up, otherwise when it runs out.
  void Attached(isc_db_handle handle);
  // The attachment is gone (detached): nothing is aborted from now on.
  void Detached();

  // Whether the time ran out before the question ended.
  bool Expired() const;

 private:
  void Expire();
  void AbortLocked();

  const FbClientApi& api_;
  mutable std::mutex mutex_;
  bool expired_ = false;
  isc_db_handle handle_ = 0;
  RealClockAlarm alarm_;  // last: rings once everything above is made
};

}  // namespace cvb
