#include <winsock2.h>
// winsock2.h before windows.h.
#include <windows.h>

#include <cerrno>

#include "base/owner_socket_win.h"
#include "base/real_clock.h"
#include "clients/socket_wait.h"

namespace cvb {

namespace {

// select, as the client library waits itself: a socket in the exception set
// (a failed connect) is an error, with the socket's error code.
int WaitForSocket(my_socket socket, bool for_reading, int timeout_ms) {
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(socket, &ready);
  FD_SET(socket, &failed);
  timeval tv{};
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  const int rc =
      ::select(0, for_reading ? &ready : nullptr, for_reading ? nullptr : &ready, &failed, &tv);
  if (rc == SOCKET_ERROR) {
    errno = WSAGetLastError();
    return -1;
  }
  if (rc > 0 && FD_ISSET(socket, &failed)) {
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) !=
        SOCKET_ERROR) {
      WSASetLastError(error);
      errno = error;
    }
    return -1;
  }
  return rc;
}

// WSADuplicateSocket gives a descriptor of the same socket, as dup does;
// the socket stays open until every descriptor of it is closed.
my_socket CopySocket(my_socket socket) {
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(socket, ::GetCurrentProcessId(), &info) != 0) return INVALID_SOCKET;
  return ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// Shut down in both directions, so that every later read or write of the
// link fails at once; and a read or write that already waits on it is ended
// too: a shutdown alone does not wake it (under Wine it then waits until the
// peer closes, which a server that keeps the link open never does, so the
// call outlived every bound).  CancelIoEx ends every operation pending on
// the socket, whichever of its descriptors it was issued on.
void CutSocket(my_socket copy) {
  (void)::shutdown(copy, SD_BOTH);
  (void)::CancelIoEx(reinterpret_cast<HANDLE>(copy), nullptr);
}

void CloseSocketCopy(my_socket copy) { SocketTraits::Release(copy); }

}  // namespace

const SocketWaits& SystemSocketWaits() {
  // The Windows build of the library waits inside its blocking reads (with
  // the socket's own receive time-out), past the hook.
  static RealClock clock(SystemWallClock());
  static const SocketWaits waits{WaitForSocket, false,           CopySocket,
                                 CutSocket,     CloseSocketCopy, &clock};
  return waits;
}

}  // namespace cvb
