#pragma once

// Waiting for a client library's socket, the platform's way.

#include <mysql.h>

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

// A descriptor of this process's own for the same socket, or
// static_cast<my_socket>(-1) when none can be made.
my_socket CopySocket(my_socket socket);
// Shuts the socket down for reading and writing: a read or write blocked on
// any descriptor of it returns at once.
void CutSocket(my_socket copy);
void CloseSocketCopy(my_socket copy);

}  // namespace cvb
