#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/owner_posix.h"
#include "base/real_clock.h"
#include "clients/socket_wait.h"

namespace cvb {

namespace {

int WaitForSocket(my_socket socket, bool for_reading, int timeout_ms) {
  pollfd p{};
  p.fd = socket;
  p.events = for_reading ? POLLIN : POLLOUT;
  const int rc = ::poll(&p, 1, timeout_ms);
  if (rc < 0 && errno == EINTR) return 0;  // the caller looks at the time again
  return rc;
}

my_socket CopySocket(my_socket socket) { return ::fcntl(socket, F_DUPFD_CLOEXEC, 0); }

void CutSocket(my_socket copy) { (void)::shutdown(copy, SHUT_RDWR); }

void CloseSocketCopy(my_socket copy) { FdTraits::Release(copy); }

}  // namespace

const SocketWaits& SystemSocketWaits() {
  // The library's every wait goes through the hook here.
  static RealClock clock(SystemWallClock());
  static const SocketWaits waits{WaitForSocket,   true,  CopySocket, CutSocket,
                                 CloseSocketCopy, &clock};
  return waits;
}

}  // namespace cvb
