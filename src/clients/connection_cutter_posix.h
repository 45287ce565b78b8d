#pragma once

// A time limit for a call into a client library that gives no way of its own
// to end a call that waits for a server which no longer answers.

#include <chrono>
#include <memory>

namespace cvb {

// From its construction, watches the clock on a thread of its own.  When
// `limit` has passed before the object goes, it shuts down every TCP
// connection that this process opened after the object was made (found
// through /proc/self/fd), whatever its address and port (the client library
// may connect to a port the address does not name): the library's wait then
// ends with a failure of the link.  Shutting down (not closing) leaves the
// descriptors to the library, which closes them itself, so no descriptor
// number changes hands.  Meant for one call of one thread: no other thread of
// the process opens TCP connections meanwhile (the service's connections are
// all made on its main thread).
class ConnectionCutter {
 public:
  explicit ConnectionCutter(std::chrono::milliseconds limit);
  ~ConnectionCutter();
  ConnectionCutter(const ConnectionCutter&) = delete;
  ConnectionCutter& operator=(const ConnectionCutter&) = delete;

  // Whether the limit passed and connections were cut.
  bool Cut() const;

 private:
  struct Watcher;
  std::unique_ptr<Watcher> watcher_;
};

}  // namespace cvb
