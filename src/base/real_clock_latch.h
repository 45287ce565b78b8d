#pragma once

// A latch on the real clock: one thread waits, for at most a while, until
// another opens it.  For a call into a library that runs on a thread of its
// own and waits on the network in real time.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace cvb {

class RealClockLatch {
 public:
  // From any thread; for good.
  void Open();
  // Whether the latch was open before `limit` passed.
  bool WaitFor(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

}  // namespace cvb
