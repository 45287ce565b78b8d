#include "clients/attachment_canceller.h"

namespace cvb {

AttachmentCanceller::AttachmentCanceller(const FbClientApi& api, std::chrono::milliseconds limit)
    : api_(api), alarm_(limit, [this] { Expire(); }) {}

void AttachmentCanceller::Attached(isc_db_handle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  handle_ = handle;
  if (expired_) AbortLocked();
}

void AttachmentCanceller::Detached() {
  std::lock_guard<std::mutex> lock(mutex_);
  handle_ = 0;
}

bool AttachmentCanceller::Expired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return expired_;
}

void AttachmentCanceller::Expire() {
  std::lock_guard<std::mutex> lock(mutex_);
  expired_ = true;
  AbortLocked();
}

// The mutex is held, so the question cannot let go of the handle meanwhile
// (an abort that meets a detach under way finds the handle gone, which the
// library reports and nothing here needs).  The abort shuts the connection
// down and returns; the question's own calls then fail and it detaches as
// after any other failure.
void AttachmentCanceller::AbortLocked() {
  if (handle_ == 0 || api_.fb_cancel_operation == nullptr) return;
  ISC_STATUS_ARRAY status = {};
  isc_db_handle handle = handle_;
  (void)api_.fb_cancel_operation(status, &handle, fb_cancel_abort);
}

}  // namespace cvb
