// The socket cutter on a pair of connected sockets: a read blocked on one
// end ends when the deadline passes or the cutter stops, never before, and
// a socket released (closed by its library) is never touched again.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/owner_posix.h"
#include "clients/socket_cutter.h"
#include "clients/socket_wait.h"

namespace cvb {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class Pair {
 public:
  Pair() {
    int fd[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
    client_.reset(fd[0]);
    server_.reset(fd[1]);
  }
  int client() const { return client_.get(); }
  int server() const { return server_.get(); }

 private:
  UniqueFd client_;
  UniqueFd server_;
};

// Blocks in recv on `fd` and gives what it returned.
std::future<ssize_t> BlockedRead(int fd) {
  return std::async(std::launch::async, [fd] {
    char c;
    return ::recv(fd, &c, 1, 0);
  });
}

TEST(SocketCutter, DeadlineEndsABlockedReadNotBefore) {
  Pair pair;
  SocketCutter cutter(SystemSocketWaits());
  const auto start = Clock::now();
  cutter.Arm(milliseconds(300));
  cutter.Adopt(pair.client());
  auto read = BlockedRead(pair.client());
  ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(read.get(), 0);  // the end of the stream: the socket was shut down
  EXPECT_GE(Clock::now() - start, milliseconds(300));
  EXPECT_TRUE(cutter.Cut());
}

TEST(SocketCutter, StopEndsABlockedReadWithoutADeadline) {
  Pair pair;
  SocketCutter cutter(SystemSocketWaits());
  cutter.Adopt(pair.client());
  auto read = BlockedRead(pair.client());
  EXPECT_EQ(read.wait_for(milliseconds(200)), std::future_status::timeout);
  cutter.Stop();
  ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(read.get(), 0);
}

// A call that ended in time disarms the deadline: nothing is cut later.
TEST(SocketCutter, DisarmedDeadlineCutsNothing) {
  Pair pair;
  SocketCutter cutter(SystemSocketWaits());
  cutter.Adopt(pair.client());
  cutter.Arm(milliseconds(100));
  cutter.Disarm();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(cutter.Cut());
  ASSERT_EQ(::send(pair.server(), "x", 1, 0), 1);
  char c = 0;
  EXPECT_EQ(::recv(pair.client(), &c, 1, 0), 1);
}

// After Release the cutter holds no descriptor of the socket: a deadline
// or a stop that comes later leaves whatever now has that number alone.
TEST(SocketCutter, ReleasedSocketIsNeverTouched) {
  Pair pair;
  SocketCutter cutter(SystemSocketWaits());
  cutter.Adopt(pair.client());
  cutter.Release();
  cutter.Arm(milliseconds(0));
  cutter.Stop();
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(cutter.Cut());
  ASSERT_EQ(::send(pair.server(), "x", 1, 0), 1);
  char c = 0;
  EXPECT_EQ(::recv(pair.client(), &c, 1, 0), 1);
}

// The cutter's own descriptor keeps the socket open after the library
// closed its own, so the cut never reaches another file with that number.
TEST(SocketCutter, CutsItsOwnDescriptorAfterTheLibraryClosedIts) {
  Pair pair;
  UniqueFd library(::dup(pair.client()));
  SocketCutter cutter(SystemSocketWaits());
  cutter.Adopt(library.get());
  library.reset();                     // the library gives up the link inside the call
  const PipeEnds reused = MakePipe();  // may take the number just freed
  ASSERT_TRUE(reused.read);
  cutter.Stop();
  EXPECT_TRUE(cutter.Cut());
  ASSERT_EQ(::write(reused.write.get(), "y", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(reused.read.get(), &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_EQ(BlockedRead(pair.client()).get(), 0);  // the socket itself was cut
}

}  // namespace
}  // namespace cvb
