/*
 * Supplies the socket calls that the fake server's templates need, as static functions over plain
 * file descriptors. The acceptor thread polls the listener before it accepts, a session polls its
 * socket before it receives, and both look at the stop flag between polls. Nothing is kept here
 * between calls, so whoever is given a descriptor must close it.
 */
#pragma once

// The fake server of fake_server.h on POSIX sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "base/owner_posix.h"
#include "clients/fake_server.h"

namespace cvb::test {

struct PosixSockets {
  using Socket = int;
  static constexpr Socket kInvalid = -1;

  // A socket listening on `address`:`port` (0: a free one, put in `bound`).
  static Socket Listen(const char* address, int port, int& bound) {
    UniqueFd owned{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    const int fd = owned.get();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const int reuse = 1;
    socklen_t len = sizeof addr;
    // The order matters: a failed socket() stops the chain first, and getsockname follows bind,
    // where port 0 becomes a real number. On a throw `owned` closes the descriptor.
    if (fd < 0 || ::inet_pton(AF_INET, address, &addr.sin_addr) != 1 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(fd, 8) != 0) {
      throw std::runtime_error(std::string("FakeServer: cannot listen on ") + address);
    }
    bound = ntohs(addr.sin_port);
    return owned.release();
  }
  static void CloseListener(Socket s) { FdTraits::Release(s); }
  static void Close(Socket s) { FdTraits::Release(s); }
  static Socket Accept(Socket listener) {
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  static Socket ConnectLoopback(int port) {
    UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      return fd.release();
    }
    return kInvalid;
  }
  // Waits up to 50 ms for one of `count` sockets to be readable; marks which.
  static bool WaitReadable(const Socket* sockets, bool* ready, int count) {
    // Room for two sockets: a larger `count` would write past the array.
    pollfd p[2] = {};
    for (int i = 0; i < count; ++i) p[i] = {sockets[i], POLLIN, 0};
    if (::poll(p, static_cast<nfds_t>(count), 50) <= 0) return false;
    // A hang-up or an error counts as ready too, so the caller goes on to Receive and learns of it
    // there instead of polling on.
    for (int i = 0; i < count; ++i) ready[i] = p[i].revents != 0;
    return true;
  }
  static long Send(Socket s, const char* data, std::size_t size) {
    // With the client gone this returns -1, which ends the sending loop, where a SIGPIPE would by
    // default kill the test process.
    return ::send(s, data, size, MSG_NOSIGNAL);
  }
  static long Receive(Socket s, char* data, std::size_t size) { return ::recv(s, data, size, 0); }
};

using FakeServer = BasicFakeServer<PosixSockets>;
using FakeLink = BasicFakeLink<PosixSockets>;

}  // namespace cvb::test
