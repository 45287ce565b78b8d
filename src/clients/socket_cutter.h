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
#include <memory>
#include <mutex>

#include "base/real_clock_alarm.h"
#include "clients/socket_wait.h"

namespace cvb {

class SocketCutter {
 public:
  // `sockets`: the platform's, which outlive the cutter.
  explicit SocketCutter(const SocketWaits& sockets) : sockets_(sockets) {}
  ~SocketCutter();
  SocketCutter(const SocketCutter&) = delete;
  SocketCutter& operator=(const SocketCutter&) = delete;

  // The link's socket, seen on the calling thread while it is open (during
  // a call of the library, or right after the connect returned): a duplicate
  // is taken unless the same socket is already held (`renew`: taken anew
  // anyway, since a number seen before may have been closed and reused by
  // the library meanwhile).  Cut at once when the call's time is already up
  // or the cutter was stopped.
  void Adopt(my_socket socket, bool renew = false);
  // The link is closed: the duplicate is closed and nothing is cut until
  // the next Adopt.
  void Release();

  // The call under way must end within `left` (0: its time is up); Disarm
  // when it ended.  Both on the thread of the call.
  void Arm(std::chrono::milliseconds left);
  void Disarm();
  // For good, from any thread: the socket held now or later is cut at once.
  void Stop();

  // Whether the socket held was cut (for the tests).
  bool Cut() const;

 private:
  void Expire();
  // Cuts the socket when it is due; the caller holds the mutex.
  void CutIfDueLocked();

  static constexpr my_socket kNone = static_cast<my_socket>(-1);

  const SocketWaits& sockets_;
  mutable std::mutex mutex_;  // guards what follows, up to the alarm
  my_socket original_ = kNone;
  my_socket copy_ = kNone;
  bool cut_ = false;
  bool stopped_ = false;
  bool expired_ = false;
  // The call's time; made and dropped by the thread of the call only.
  std::unique_ptr<RealClockAlarm> alarm_;
};

}  // namespace cvb
