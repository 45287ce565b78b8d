#pragma once

// The Windows twin of fake_server_posix.h: a TCP server inside the test
// process, on 127.0.0.1 and a free port, that plays a database server which
// misbehaves as the test's session says.  Every wait ends when the server
// stops, and a session never lasts longer than kSessionLimit.

#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/owner_socket_win.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace cvb::test {

class FakeServer;

// A socket listening on 127.0.0.1 at a port the system picks (`port`), with
// Winsock started; raises when it cannot listen.
inline UniqueSocket ListenOnLoopback(int backlog, std::uint16_t& port) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
  UniqueSocket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  if (!listener ||
      bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), backlog) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("the fake server cannot listen");
  }
  port = ntohs(address.sin_port);
  return listener;
}

class FakeLink {
 public:
  static constexpr std::chrono::seconds kSessionLimit{20};

  FakeLink(const std::atomic<bool>& stopping, SOCKET socket)
      : stopping_(stopping),
        socket_(socket),
        end_(std::chrono::steady_clock::now() + kSessionLimit) {}
  FakeLink(const FakeLink&) = delete;
  FakeLink& operator=(const FakeLink&) = delete;

  void Send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const int n =
          send(socket_.get(), bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  // Sends `bytes` one at a time, `interval` apart, while the session lasts.
  void Trickle(const std::string& bytes, std::chrono::milliseconds interval) {
    for (char c : bytes) {
      const auto next = std::chrono::steady_clock::now() + interval;
      while (std::chrono::steady_clock::now() < next) {
        if (!TimeLeft()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (send(socket_.get(), &c, 1, 0) != 1) return;
    }
  }

  // Receives exactly `n` bytes; false when the client closed, the server
  // stopped or the session's time ran out first.
  bool Receive(std::size_t n, std::string& out) {
    out.clear();
    while (out.size() < n) {
      std::string chunk;
      if (!ReceiveSome(chunk, n - out.size())) return false;
      out += chunk;
    }
    return true;
  }

  // Answers nothing more, until the client closes, the server stops or the
  // session's time runs out.
  void Silence() {
    std::string chunk;
    while (ReceiveSome(chunk, 65536)) {
    }
  }

 private:
  bool TimeLeft() const { return !stopping_ && std::chrono::steady_clock::now() < end_; }

  bool ReceiveSome(std::string& chunk, std::size_t most) {
    chunk.clear();
    while (TimeLeft()) {
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(socket_.get(), &ready);
      timeval tv{0, 50000};
      if (select(0, &ready, nullptr, nullptr, &tv) <= 0) continue;
      std::string buffer(most, '\0');
      const int n = recv(socket_.get(), buffer.data(), static_cast<int>(most), 0);
      if (n <= 0) return false;
      chunk.assign(buffer.data(), static_cast<std::size_t>(n));
      return true;
    }
    return false;
  }

  const std::atomic<bool>& stopping_;
  const UniqueSocket socket_;
  const std::chrono::steady_clock::time_point end_;
};

class FakeServer {
 public:
  using Session = std::function<void(FakeLink&)>;

  explicit FakeServer(Session session) : session_(std::move(session)) {
    std::uint16_t port = 0;
    listener_ = ListenOnLoopback(8, port);
    port_ = port;
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~FakeServer() {
    stopping_ = true;
    acceptor_.join();
    for (std::thread& t : sessions_) t.join();
    listener_.reset();
    (void)WSACleanup();
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }

 private:
  void Accept() {
    while (!stopping_) {
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(listener_.get(), &ready);
      timeval tv{0, 50000};
      if (select(0, &ready, nullptr, nullptr, &tv) <= 0) continue;
      const SOCKET link = accept(listener_.get(), nullptr, nullptr);
      if (link == INVALID_SOCKET) continue;
      sessions_.emplace_back([this, link] {
        FakeLink fake(stopping_, link);
        session_(fake);
      });
    }
  }

  Session session_;
  UniqueSocket listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> sessions_;  // touched by the acceptor, then by the destructor
};

}  // namespace cvb::test
