#pragma once

// Ends a client library's call that blocks in its own reads or writes, where
// the library offers no hook for its waits: when the call's deadline passes
// or the service stops, the socket of the link is shut down in both
// directions, so that the blocked read or write returns at once with an error
// and the call fails.
//
// The cutter works on a descriptor of its own for the socket (a duplicate),
// never on the library's: the library closes its descriptor when it likes
// (a failed read closes the link inside the call), and a descriptor number
// that was closed may already name another file or socket.  The duplicate
// stays valid until Release, whatever the library does meanwhile.

#include <mysql.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace cvb {

class SocketCutter {
 public:
  using SteadyClock = std::chrono::steady_clock;

  SocketCutter() = default;
  ~SocketCutter();
  SocketCutter(const SocketCutter&) = delete;
  SocketCutter& operator=(const SocketCutter&) = delete;

  // The link's socket, seen on the calling thread while it is open (during
  // a call of the library, or right after the connect returned): a duplicate
  // is taken unless the same socket is already held.  Cut at once when the
  // deadline is already past or the cutter was stopped.
  void Adopt(my_socket socket);
  // The link is closed: the duplicate is closed and nothing is cut until
  // the next Adopt.
  void Release();

  // The call under way must end by `deadline`; Disarm when it ended.
  void Arm(SteadyClock::time_point deadline);
  void Disarm();
  // For good, from any thread: the socket held now or later is cut at once.
  void Stop();

  // Whether the socket held was cut (for the tests).
  bool Cut() const;

 private:
  void Watch();
  // Cuts the socket when it is due; the caller holds the mutex.
  void CutIfDueLocked();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  my_socket original_ = kNone;
  my_socket copy_ = kNone;
  bool cut_ = false;
  bool stopped_ = false;
  bool ending_ = false;
  std::optional<SteadyClock::time_point> deadline_;
  std::thread watcher_;  // started at the first Adopt

  static constexpr my_socket kNone = static_cast<my_socket>(-1);
};

}  // namespace cvb
