#pragma once

// Waiting for a client library's socket, the platform's way.  The MySQL
// client is handed these (SystemSocketWaits() in production); it never calls
// the platform itself.

#include <mysql.h>

#include "base/clock.h"

namespace cvb {

struct SocketWaits {
  // Waits until `socket` can be read (`for_reading`) or written, for at most
  // `timeout_ms` (0 or more).  Gives more than 0 when it can, 0 when the time
  // ran out or the wait was interrupted, less than 0 on an error of the
  // socket (with the system's error set, as the library expects of its own
  // wait).
  int (*wait)(my_socket socket, bool for_reading, int timeout_ms) = nullptr;

  // Whether the client library waits for its socket only through its wait
  // hook (MARIADB_OPT_IO_WAIT), so that the hook alone bounds every call.
  // Where it does not (it blocks inside its own reads), a SocketCutter ends
  // the calls instead, with the three functions below.
  bool library_waits_through_hook = true;

  // A descriptor of this process's own for the same socket, or
  // static_cast<my_socket>(-1) when none can be made.
  my_socket (*copy)(my_socket socket) = nullptr;
  // Shuts the socket down for reading and writing: a read or write blocked
  // on any descriptor of it returns at once.
  void (*cut)(my_socket copy) = nullptr;
  void (*close_copy)(my_socket copy) = nullptr;

  // The clock the waits' time limits are measured by: the socket's waits take
  // real time, so the system's real clock (at its own pace, whatever the
  // service's clock is scaled to).
  Clock* clock = nullptr;
};

// The platform's (socket_wait_posix.cpp, socket_wait_win.cpp).
const SocketWaits& SystemSocketWaits();

}  // namespace cvb
