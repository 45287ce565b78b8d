#pragma once

// A TCP server inside the test process, on 127.0.0.1 and a free port, that
// plays a database server which misbehaves: it records every byte the client
// sends and answers as the test's session says (or not at all).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/owner_posix.h"

namespace cvb::test {

class FakeServer;

// One accepted connection, as its session sees it.  Every wait ends when the
// server stops, and a session never lasts longer than kSessionLimit, so that
// a client that misbehaves cannot hang a test for good.
class FakeLink {
 public:
  static constexpr std::chrono::seconds kSessionLimit{20};

  FakeLink(FakeServer& server, int fd);
  FakeLink(const FakeLink&) = delete;
  FakeLink& operator=(const FakeLink&) = delete;

  void Send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  // Sends `bytes` one at a time, `interval` apart, while the session lasts:
  // a server that answers, but too slowly for any time-out of one read to
  // end the wait.
  void Trickle(const std::string& bytes, std::chrono::milliseconds interval) {
    for (char c : bytes) {
      const auto next = std::chrono::steady_clock::now() + interval;
      while (std::chrono::steady_clock::now() < next) {
        if (!TimeLeft()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (::send(fd_.get(), &c, 1, MSG_NOSIGNAL) != 1) return;
    }
  }

  // Receives exactly `n` bytes into `out`; false when the client closed, the
  // server stopped or the session's time ran out first.
  bool Receive(std::size_t n, std::string& out) {
    out.clear();
    while (out.size() < n) {
      std::string chunk;
      if (!ReceiveSome(fd_.get(), chunk, n - out.size())) return false;
      out += chunk;
    }
    return true;
  }

  // Answers nothing more: records what arrives until the client closes, the
  // server stops or the session's time runs out.
  void Silence() {
    std::string chunk;
    while (ReceiveSome(fd_.get(), chunk, 65536)) {
    }
  }

  // Relays between the client and the server on 127.0.0.1:`upstream_port`:
  // every byte of the server goes to the client, but of the client's writes
  // only the first `forwarded` reach the server; after that the server seems
  // to stop answering.
  void RelayThenSilence(int upstream_port, int forwarded);

 private:
  bool TimeLeft() const;
  // Waits for bytes on `fd` and appends up to `most` of them to `chunk`
  // (recording what came from the client); false at end of stream, when the
  // server stops or when the session's time ran out.
  bool ReceiveSome(int fd, std::string& chunk, std::size_t most);

  FakeServer& server_;
  const UniqueFd fd_;
  const std::chrono::steady_clock::time_point end_;
};

class FakeServer {
 public:
  using Session = std::function<void(FakeLink&)>;

  // Listens on `address` (a loopback address) and `port` (0: a free one).
  explicit FakeServer(Session session, const char* address = "127.0.0.1", int port = 0)
      : session_(std::move(session)) {
    listen_fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const int reuse = 1;
    socklen_t len = sizeof addr;
    if (!listen_fd_ || ::inet_pton(AF_INET, address, &addr.sin_addr) != 1 ||
        ::setsockopt(listen_fd_.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
        ::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::listen(listen_fd_.get(), 8) != 0) {
      throw std::runtime_error(std::string("FakeServer: cannot listen on ") + address);
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~FakeServer() {
    stopping_ = true;
    acceptor_.join();
    for (std::thread& t : sessions_) t.join();
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  bool stopping() const { return stopping_; }

  // Every byte that clients sent, over all connections.
  std::string Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  void Record(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_ += bytes;
  }

 private:
  void Accept() {
    while (!stopping_) {
      pollfd p{listen_fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      sessions_.emplace_back([this, fd] {
        FakeLink link(*this, fd);
        session_(link);
      });
    }
  }

  Session session_;
  UniqueFd listen_fd_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> sessions_;  // touched by the acceptor, then by the destructor
  mutable std::mutex mutex_;
  std::string received_;
};

inline FakeLink::FakeLink(FakeServer& server, int fd)
    : server_(server), fd_(fd), end_(std::chrono::steady_clock::now() + kSessionLimit) {}

inline bool FakeLink::TimeLeft() const {
  return !server_.stopping() && std::chrono::steady_clock::now() < end_;
}

inline bool FakeLink::ReceiveSome(int fd, std::string& chunk, std::size_t most) {
  chunk.clear();
  while (TimeLeft()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    std::string buffer(most, '\0');
    const ssize_t n = ::recv(fd, buffer.data(), most, 0);
    if (n <= 0) return false;
    chunk.assign(buffer.data(), static_cast<std::size_t>(n));
    if (fd == fd_.get()) server_.Record(chunk);
    return true;
  }
  return false;
}

inline void FakeLink::RelayThenSilence(int upstream_port, int forwarded) {
  const UniqueFd owned_up(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int up = owned_up.get();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(upstream_port));
  if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return;
  }
  int writes = 0;
  while (TimeLeft()) {
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {up, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    std::string chunk;
    if (p[1].revents != 0) {
      if (!ReceiveSome(up, chunk, 65536)) break;
      Send(chunk);
    }
    if (p[0].revents != 0) {
      if (!ReceiveSome(fd_.get(), chunk, 65536)) break;
      if (writes++ < forwarded) ::send(up, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    }
  }
}

}  // namespace cvb::test
