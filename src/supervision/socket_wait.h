#pragma once

// Waiting for a client library's socket, the platform's way.

#include <mysql.h>

namespace cvb {

// Waits until `socket` can be read (`for_reading`) or written, for at most
// `timeout_ms` (0 or more).  Gives more than 0 when it can, 0 when the time
// ran out or the wait was interrupted, less than 0 on an error of the socket
// (with the system's error set, as the library expects of its own wait).
int WaitForSocket(my_socket socket, bool for_reading, int timeout_ms);

}  // namespace cvb
