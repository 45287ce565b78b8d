#pragma once

// Waiting for a client library's socket, the platform's way.

#include <mysql.h>

#include "base/owner.h"

namespace cvb {

// Waits until `socket` can be read (`for_reading`) or written, for at most
// `timeout_ms` (0 or more).  Gives more than 0 when it can, 0 when the time
// ran out or the wait was interrupted, less than 0 on an error of the socket
// (with the system's error set, as the library expects of its own wait).
int WaitForSocket(my_socket socket, bool for_reading, int timeout_ms);

// Whether the client library waits for its socket only through its wait
// hook (MARIADB_OPT_IO_WAIT), so that the hook alone bounds every call.
// Where it does not (it blocks inside its own reads), a SocketCutter ends
// the calls instead.
bool LibraryWaitsThroughHook();

// Closes a descriptor that CopySocket made.
void CloseSocketCopy(my_socket copy) noexcept;

struct SocketCopyTraits {
  using Value = my_socket;
  static Value Empty() noexcept { return static_cast<my_socket>(-1); }
  static bool Holds(Value s) noexcept { return s != Empty(); }
  static void Release(Value s) noexcept { CloseSocketCopy(s); }
};
using SocketCopy = Owner<SocketCopyTraits>;

// A descriptor of this process's own for the same socket; holds nothing
// when none can be made.
SocketCopy CopySocket(my_socket socket);
// Shuts the socket down for reading and writing: a read or write blocked on
// any descriptor of it returns at once.
void CutSocket(my_socket copy);

}  // namespace cvb
