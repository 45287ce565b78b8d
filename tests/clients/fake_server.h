#pragma once

// A TCP server inside the test process, on a loopback address and a free
// port, that plays a database server which misbehaves: it records every byte
// the client sends and answers as the test's session says (or not at all).
// Written once over a platform's sockets (fake_server_posix.h,
// fake_server_win.h give `Sockets` and name the result FakeServer).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cvb::test {

// What a session sees of its connection, whatever the platform.
class SessionLink {
 public:
  virtual ~SessionLink() = default;
  virtual void Send(const std::string& bytes) = 0;
  // Sends `bytes` one at a time, `interval` apart, while the session lasts:
  // a server that answers, but too slowly for any time-out of one read to
  // end the wait.
  virtual void Trickle(const std::string& bytes, std::chrono::milliseconds interval) = 0;
  // Receives exactly `n` bytes into `out`; false when the client closed, the
  // server stopped or the session's time ran out first.
  virtual bool Receive(std::size_t n, std::string& out) = 0;
  // Answers nothing more: records what arrives until the client closes, the
  // server stops or the session's time runs out.
  virtual void Silence() = 0;
};

// A running fake server, whatever the platform.
class AnyFakeServer {
 public:
  using Session = std::function<void(SessionLink&)>;
  virtual ~AnyFakeServer() = default;
  virtual int port() const = 0;
  // Every byte that clients sent, over all connections.
  virtual std::string Received() const = 0;
  // Waits until a session began and every session has ended (at most a
  // session's time), so that Received() holds all that came.
  virtual void WaitForTheSessionsToEnd() const = 0;
};

template <class Sockets>
class BasicFakeServer;

// One accepted connection.  Every wait ends when the server stops, and a
// session never lasts longer than kSessionLimit, so that a client that
// misbehaves cannot hang a test for good.
template <class Sockets>
class BasicFakeLink : public SessionLink {
 public:
  using Socket = typename Sockets::Socket;
  static constexpr std::chrono::seconds kSessionLimit{20};

  BasicFakeLink(BasicFakeServer<Sockets>& server, Socket socket)
      : server_(server), socket_(socket), end_(std::chrono::steady_clock::now() + kSessionLimit) {}
  ~BasicFakeLink() override { Sockets::Close(socket_); }
  BasicFakeLink(const BasicFakeLink&) = delete;
  BasicFakeLink& operator=(const BasicFakeLink&) = delete;

  void Send(const std::string& bytes) override { SendAll(socket_, bytes); }

  void Trickle(const std::string& bytes, std::chrono::milliseconds interval) override {
    for (char c : bytes) {
      const auto next = std::chrono::steady_clock::now() + interval;
      while (std::chrono::steady_clock::now() < next) {
        if (!TimeLeft()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (Sockets::Send(socket_, &c, 1) != 1) return;
    }
  }

  bool Receive(std::size_t n, std::string& out) override {
    out.clear();
    while (out.size() < n) {
      std::string chunk;
      if (!ReceiveSome(socket_, chunk, n - out.size())) return false;
      out += chunk;
    }
    return true;
  }

  void Silence() override {
    std::string chunk;
    while (ReceiveSome(socket_, chunk, 65536)) {
    }
  }

  // Relays between the client and the server on 127.0.0.1:`upstream_port`:
  // every byte of the server goes to the client, but of the client's writes
  // only the first `forwarded` reach the server; after that the server seems
  // to stop answering.
  void RelayThenSilence(int upstream_port, int forwarded) {
    const Socket up = Sockets::ConnectLoopback(upstream_port);
    if (up == Sockets::kInvalid) return;
    int writes = 0;
    while (TimeLeft()) {
      bool ready[2] = {false, false};
      const Socket both[2] = {socket_, up};
      if (!Sockets::WaitReadable(both, ready, 2)) continue;
      std::string chunk;
      if (ready[1]) {
        if (!ReceiveSome(up, chunk, 65536)) break;
        Send(chunk);
      }
      if (ready[0]) {
        if (!ReceiveSome(socket_, chunk, 65536)) break;
        if (writes++ < forwarded) SendAll(up, chunk);
      }
    }
    Sockets::Close(up);
  }

 private:
  bool TimeLeft() const { return !server_.stopping() && std::chrono::steady_clock::now() < end_; }

  static void SendAll(Socket socket, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const long n = Sockets::Send(socket, bytes.data() + sent, bytes.size() - sent);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  // Waits for bytes on `socket` and puts up to `most` of them in `chunk`
  // (recording what came from the client); false at end of stream, when the
  // server stops or when the session's time ran out.
  bool ReceiveSome(Socket socket, std::string& chunk, std::size_t most) {
    chunk.clear();
    while (TimeLeft()) {
      bool ready = false;
      if (!Sockets::WaitReadable(&socket, &ready, 1)) continue;
      std::string buffer(most, '\0');
      const long n = Sockets::Receive(socket, buffer.data(), most);
      if (n <= 0) return false;
      chunk.assign(buffer.data(), static_cast<std::size_t>(n));
      if (socket == socket_) server_.Record(chunk);
      return true;
    }
    return false;
  }

  BasicFakeServer<Sockets>& server_;
  const Socket socket_;
  const std::chrono::steady_clock::time_point end_;
};

template <class Sockets>
class BasicFakeServer : public AnyFakeServer {
 public:
  using Socket = typename Sockets::Socket;
  using Session = std::function<void(BasicFakeLink<Sockets>&)>;

  // Listens on `address` (a loopback address) and `port` (0: a free one).
  explicit BasicFakeServer(Session session, const char* address = "127.0.0.1", int port = 0)
      : session_(std::move(session)), listener_(Sockets::Listen(address, port, port_)) {
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~BasicFakeServer() override {
    stopping_ = true;
    acceptor_.join();
    for (std::thread& t : sessions_) t.join();
    Sockets::CloseListener(listener_);
  }
  BasicFakeServer(const BasicFakeServer&) = delete;
  BasicFakeServer& operator=(const BasicFakeServer&) = delete;

  int port() const override { return port_; }
  bool stopping() const { return stopping_; }

  std::string Received() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  void WaitForTheSessionsToEnd() const override {
    const auto end = std::chrono::steady_clock::now() + BasicFakeLink<Sockets>::kSessionLimit;
    while ((begun_ == 0 || ended_ != begun_) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void Record(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_ += bytes;
  }

 private:
  void Accept() {
    while (!stopping_) {
      bool ready = false;
      if (!Sockets::WaitReadable(&listener_, &ready, 1)) continue;
      const Socket socket = Sockets::Accept(listener_);
      if (socket == Sockets::kInvalid) continue;
      ++begun_;
      sessions_.emplace_back([this, socket] {
        {
          BasicFakeLink<Sockets> link(*this, socket);
          session_(link);
        }
        ++ended_;
      });
    }
  }

  Session session_;
  int port_ = 0;
  const Socket listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> begun_{0};
  std::atomic<int> ended_{0};
  std::thread acceptor_;
  std::vector<std::thread> sessions_;  // touched by the acceptor, then by the destructor
  mutable std::mutex mutex_;
  std::string received_;
};

// A fake server of the platform's sockets, as the contract suites hold it.
template <class Sockets>
std::unique_ptr<AnyFakeServer> ServeWith(AnyFakeServer::Session session) {
  return std::make_unique<BasicFakeServer<Sockets>>(std::move(session));
}

}  // namespace cvb::test
