#pragma once

// The owner of a Windows socket (base/owner.h).  Apart from owner_win.h
// since winsock2.h must come before windows.h: a file that holds sockets
// includes this header (or winsock2.h) first.

#include <winsock2.h>

#include "base/owner.h"

namespace cvb {

struct SocketTraits {
  using Value = SOCKET;
  static Value Empty() noexcept { return INVALID_SOCKET; }
  static bool Holds(Value s) noexcept { return s != INVALID_SOCKET; }
  static void Release(Value s) noexcept { (void)::closesocket(s); }
};
using UniqueSocket = Owner<SocketTraits>;

}  // namespace cvb
