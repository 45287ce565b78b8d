#pragma once

// The fake server of fake_server.h on Winsock.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "base/owner_socket_win.h"
#include "clients/fake_server.h"

namespace cvb::test {

struct WinSockets {
  using Socket = SOCKET;
  static constexpr Socket kInvalid = INVALID_SOCKET;

  // A socket listening on `address`:`port` (0: a free one, put in `bound`),
  // with Winsock started until CloseListener.
  static Socket Listen(const char* address, int port, int& bound) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
    UniqueSocket owned{socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    const SOCKET listener = owned.get();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    int size = sizeof addr;
    if (listener == INVALID_SOCKET || inet_pton(AF_INET, address, &addr.sin_addr) != 1 ||
        bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 8) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size) != 0 ||
        !SetBlocking(listener, false)) {
      owned.reset();
      (void)WSACleanup();
      throw std::runtime_error(std::string("FakeServer: cannot listen on ") + address);
    }
    bound = ntohs(addr.sin_port);
    return owned.release();
  }
  static void CloseListener(Socket s) {
    SocketTraits::Release(s);
    (void)WSACleanup();
  }
  static void Close(Socket s) { SocketTraits::Release(s); }
  // The listener does not block: under Wine, select can find it readable and
  // the accept that follows then finds nothing (the connection that was there
  // went), and a blocking accept would wait for good, and the server's stop
  // with it.  A socket accepted from it would not block either, as it
  // inherits the listener's mode: it is set back to blocking.
  static Socket Accept(Socket listener) {
    UniqueSocket s{accept(listener, nullptr, nullptr)};
    if (!s || !SetBlocking(s.get(), true)) return kInvalid;
    return s.release();
  }
  static bool SetBlocking(Socket s, bool blocking) {
    u_long nonblocking = blocking ? 0 : 1;
    return ioctlsocket(s, FIONBIO, &nonblocking) == 0;
  }
  static Socket ConnectLoopback(int port) {
    UniqueSocket s{socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (s && connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      return s.release();
    }
    return kInvalid;
  }
  // Waits up to 50 ms for one of `count` sockets to be readable; marks which.
  static bool WaitReadable(const Socket* sockets, bool* ready, int count) {
    fd_set readable;
    FD_ZERO(&readable);
    for (int i = 0; i < count; ++i) FD_SET(sockets[i], &readable);
    timeval tv{0, 50000};
    if (select(0, &readable, nullptr, nullptr, &tv) <= 0) return false;
    for (int i = 0; i < count; ++i) ready[i] = FD_ISSET(sockets[i], &readable) != 0;
    return true;
  }
  static long Send(Socket s, const char* data, std::size_t size) {
    return send(s, data, static_cast<int>(size), 0);
  }
  static long Receive(Socket s, char* data, std::size_t size) {
    return recv(s, data, static_cast<int>(size), 0);
  }
};

using FakeServer = BasicFakeServer<WinSockets>;
using FakeLink = BasicFakeLink<WinSockets>;

}  // namespace cvb::test
