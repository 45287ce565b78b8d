#include <poll.h>

#include <cerrno>

#include "supervision/socket_wait.h"

namespace cvb {

int WaitForSocket(my_socket socket, bool for_reading, int timeout_ms) {
  pollfd p{};
  p.fd = socket;
  p.events = for_reading ? POLLIN : POLLOUT;
  const int rc = ::poll(&p, 1, timeout_ms);
  if (rc < 0 && errno == EINTR) return 0;  // the caller looks at the time again
  return rc;
}

}  // namespace cvb
