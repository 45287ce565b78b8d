#pragma once

// One bound for a whole conversation with the central database, whatever the
// server does: the client library's own time-outs hold for one read or write
// each, so a server that trickles one byte before each time-out could hold
// its caller for ever.

#include <mysql.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "base/clock.h"
#include "clients/socket_cutter.h"
#include "clients/socket_wait.h"

namespace cvb {

class MySqlConversation {
 public:
  // `sockets`: the platform's, which outlive the conversation; the budget
  // is measured by their clock.
  explicit MySqlConversation(const SocketWaits& sockets)
      : sockets_(sockets), clock_(*sockets.clock), cutter_(sockets) {}

  // Opens a budget of `limit` for the calls that follow, until the next
  // Start: together they may not spend longer.  Before the first Start
  // the calls are not limited beyond the library's own time-outs.
  void Start(std::chrono::milliseconds limit);
  // From any thread: the wait under way ends at once and every later call
  // fails, for good (the service is stopping).
  void Stop();

  // The link's socket, while it is open (see SocketCutter::Adopt): where the
  // library blocks past its wait hook, the socket is shut down when a call
  // outlives the budget or the service stops, which ends the call.
  // `connected`: the connect has just returned, so the socket is the link's
  // for good (during the connect the library may try one address after
  // another, and a closed socket's number may come back).
  void LinkOpened(my_socket socket, bool connected = false);
  // The link is closed: its socket is never touched again.
  void LinkClosed();

  // One call into the library, on the calling thread: every wait of the
  // library during the call (through IoWait) ends by the budget's end or a
  // stop; the time the call took is taken from the budget.
  class Call {
   public:
    // Raises when the conversation has no time left or was stopped, unless
    // `even_when_over` (closing the link is always allowed; its waits then
    // end at once).
    explicit Call(MySqlConversation& conversation, bool even_when_over = false);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // The message of a failed call: the library's `library_message`, or
    // what ended the call when the budget or a stop did.
    std::string Failure(const std::string& library_message) const;

   private:
    friend class MySqlConversation;
    MySqlConversation& conversation_;
    Call* outer_;
    MonoTime start_;
    std::optional<MonoTime> deadline_;
  };

  // The library's hook for every wait on its socket (MARIADB_OPT_IO_WAIT):
  // waits at most `timeout_ms` (the library's own time-out for this read or
  // write), no longer than the budget of the call under way on this thread,
  // and ends soon after a stop.  Gives what the library expects of poll: more
  // than 0 when ready, 0 when the time ran out, less than 0 on an error.
  static int IoWait(my_socket socket, my_bool is_read, int timeout_ms);

 private:
  std::string OverMessage() const;
  // Whether the calls need the cutter: not where IoWait sees every wait.
  bool NeedsCutter() const { return !sockets_.library_waits_through_hook; }

  const SocketWaits& sockets_;
  Clock& clock_;

  std::atomic<bool> stopped_{false};
  std::optional<Millis> left_;  // none: not limited
  std::chrono::milliseconds limit_{0};
  // Only where the library's waits do not all go through IoWait.
  SocketCutter cutter_;
};

}  // namespace cvb
