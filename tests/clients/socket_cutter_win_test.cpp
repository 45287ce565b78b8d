// The socket cutter on Winsock, as the MySQL client's link has it: a read
// that already waits on the library's socket (blocking recv, no time-out) ends
// when the cutter cuts its own descriptor of the socket, although the server
// at the other end keeps the connection open and says nothing.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "base/owner_socket_win.h"
#include "clients/socket_cutter.h"
#include "clients/socket_wait.h"

namespace cvb {
namespace {

using std::chrono::milliseconds;

// A connected pair of TCP sockets on 127.0.0.1: the client end (the
// library's) and the server end, which stays open and silent.
class LoopbackPair {
 public:
  LoopbackPair() {
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    UniqueSocket listener{socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof addr;
    if (!started_ || !listener ||
        bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener.get(), 1) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      return;
    }
    client_ = std::make_shared<UniqueSocket>(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!*client_ ||
        connect(client_->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return;
    }
    server_.reset(accept(listener.get(), nullptr, nullptr));
  }
  ~LoopbackPair() {
    server_.reset();
    if (started_) (void)WSACleanup();
  }
  bool ok() const { return client_ && *client_ && server_; }
  // Shared with a reader that may outlive a failed test.
  std::shared_ptr<UniqueSocket> client() const { return client_; }

 private:
  bool started_ = false;
  std::shared_ptr<UniqueSocket> client_;
  UniqueSocket server_;
};

TEST(SocketCutterWin, EndsAReadThatAlreadyWaitsWhileTheServerKeepsTheLinkOpen) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.ok()) << WSAGetLastError();
  const std::shared_ptr<UniqueSocket> client = pair.client();
  // The library's read: blocking, without a time-out of its own.
  auto read = std::async(std::launch::async, [client] {
    char byte = 0;
    return recv(client->get(), &byte, 1, 0);
  });
  // Let the read start waiting; the cut must end it whether it already
  // waits or comes later.
  EXPECT_EQ(read.wait_for(milliseconds(300)), std::future_status::timeout)
      << "the read ended before the cut";
  const SocketWaits& sockets = SystemSocketWaits();
  ASSERT_FALSE(sockets.library_waits_through_hook);
  {
    SocketCutter cutter(sockets);
    cutter.Adopt(static_cast<my_socket>(client->get()), true);
    cutter.Stop();
    EXPECT_TRUE(cutter.Cut());
    const bool ended = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) {
      ADD_FAILURE() << "the read still waited 10 s after the cut";
      // The waiting read keeps the socket; leave it to the end of the process.
      new std::future<int>(std::move(read));  // NOLINT: deliberately kept
      return;
    }
  }
  EXPECT_LE(read.get(), 0);
}

}  // namespace
}  // namespace cvb
