/*
 * Open sets a flag under the mutex and wakes the threads blocked in WaitFor.
 */
#include "base/real_clock_latch.h"

namespace cvb {

void RealClockLatch::Open() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
  }
  opened_.notify_all();
}

bool RealClockLatch::WaitFor(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns at once when already open.
  return opened_.wait_for(lock, limit, [this] { return open_; });
}

}  // namespace cvb
