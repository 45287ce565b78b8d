#pragma once

// A time limit for a call into a client library that gives no way of its own
// to end a call that waits for a server which no longer answers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace cvb {

// From its construction, watches the clock on a thread of its own.  When
// `limit` has passed before the object goes, it shuts down every TCP
// connection to `port` that this process opened after the object was made
// (found through /proc/self/fd): the library's wait then ends with a failure
// of the link.  Shutting down (not closing) leaves the descriptors to the
// library, which closes them itself, so no descriptor number changes hands.
// Meant for one call of one thread: another thread opening connections to the
// same port meanwhile would have them cut as well.
class ConnectionCutter {
 public:
  ConnectionCutter(int port, std::chrono::milliseconds limit);
  ~ConnectionCutter();
  ConnectionCutter(const ConnectionCutter&) = delete;
  ConnectionCutter& operator=(const ConnectionCutter&) = delete;

  // Whether the limit passed and connections were cut.
  bool Cut() const { return cut_.load(); }

 private:
  void Watch(std::chrono::milliseconds limit);
  void CutNewConnections();

  const int port_;
  const std::set<unsigned long> before_;  // socket inodes open at construction
  std::atomic<bool> cut_{false};
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread watcher_;
};

}  // namespace cvb
