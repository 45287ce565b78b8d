// The status server on its Unix socket: answers, refusals, and clients that
// try to hold it up (garbage, silence, a megabyte, never reading, too many at
// once); after each, the next client is answered as before.

#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/owner_posix.h"
#include "host/status_server.h"
#include "sim/temp_dir.h"

namespace cvb {
namespace {

using namespace std::chrono_literals;

// Long enough for a loaded machine, short enough for the test.
constexpr std::chrono::milliseconds kTimeout{300};

class StatusServerTest : public ::testing::Test {
 protected:
  void StartServer(const std::string& group = "") {
    StatusServerLimits limits;
    limits.timeout = kTimeout;
    limits.max_connections = 4;
    server_ = StartStatusServer(
        path_, group,
        [this](std::string_view request) -> std::string {
          ++answered_;
          if (request == kStatusTextRequest) return "Versão: 1.0.0\n";
          if (request == kStatusJsonRequest) return "{\"version\":\"1.0.0\"}\n";
          return {};
        },
        limits);
  }

  // A raw client connected to the server.
  UniqueFd Connect() {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    return fd;
  }

  // Whether the server has closed `fd` within `limit` (end of file or reset
  // once what it sent is read).
  static bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    }
    return false;
  }

  void ExpectAnswered() {
    std::string answer, error;
    EXPECT_EQ(AskStatus(path_, kStatusTextRequest, answer, error, 5s), 0) << error;
    EXPECT_EQ(answer, "Versão: 1.0.0\n");
  }

  test::TempDir dir_{"cvb-status"};
  const std::string path_ = dir_.Path("status.sock");
  std::atomic<int> answered_{0};
  std::unique_ptr<StatusServer> server_;
};

TEST_F(StatusServerTest, AnswersTheTextAndTheJsonRequest) {
  StartServer();
  ExpectAnswered();
  std::string answer, error;
  EXPECT_EQ(AskStatus(path_, kStatusJsonRequest, answer, error, 5s), 0) << error;
  EXPECT_EQ(answer, "{\"version\":\"1.0.0\"}\n");
  EXPECT_EQ(std::filesystem::status(path_).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(StatusServerTest, NothingListeningMeansTheServiceIsNotRunning) {
  std::string answer, error;
  EXPECT_EQ(AskStatus(path_, kStatusTextRequest, answer, error, 5s), 3);
  EXPECT_NE(error.find("not running"), std::string::npos) << error;
  // A socket left behind by a process that is gone.
  StartServer();
  server_->Stop();
  server_.reset();
  EXPECT_EQ(AskStatus(path_, kStatusTextRequest, answer, error, 5s), 3) << error;
}

TEST_F(StatusServerTest, AnUnknownRequestIsRefused) {
  StartServer();
  std::string answer, error;
  EXPECT_EQ(AskStatus(path_, "status please", answer, error, 5s), 1);
  EXPECT_NE(error.find("unknown request"), std::string::npos) << error;
  ExpectAnswered();
}

// What each hostile client does once connected.
struct HostileCase {
  const char* name;
  void (*act)(int fd);
};

class HostileClient : public StatusServerTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileClient, IsCutOffAndTheNextClientIsAnswered) {
  StartServer();
  UniqueFd hostile = Connect();
  GetParam().act(hostile.get());
  // Cut off within the time-out (with room for a busy machine), while an
  // honest client is answered meanwhile.
  ExpectAnswered();
  EXPECT_TRUE(ClosedWithin(hostile.get(), kTimeout + 5s));
  ExpectAnswered();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileClient,
    ::testing::Values(HostileCase{"SendsNothing", [](int) {}},
                      HostileCase{"SendsGarbageWithoutLineBreak",
                                  [](int fd) {
                                    const std::string garbage(40, '\x07');
                                    (void)send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
                                  }},
                      HostileCase{"SendsGarbageLine",
                                  [](int fd) {
                                    const char garbage[] = "\xff\xfe{\"x\":1}\0\n";
                                    (void)send(fd, garbage, sizeof garbage - 1, MSG_NOSIGNAL);
                                  }},
                      HostileCase{"SendsAMegabyte",
                                  [](int fd) {
                                    // As much as the socket takes without blocking.
                                    const std::string big(1 << 20, 's');
                                    (void)send(fd, big.data(), big.size(),
                                               MSG_NOSIGNAL | MSG_DONTWAIT);
                                  }},
                      HostileCase{"SendsHalfARequest",
                                  [](int fd) { (void)send(fd, "stat", 4, MSG_NOSIGNAL); }},
                      HostileCase{"AsksAndNeverReads",
                                  [](int fd) {
                                    for (int i = 0; i < 200; ++i) {
                                      (void)send(fd, "status\n", 7, MSG_NOSIGNAL | MSG_DONTWAIT);
                                    }
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// Clients beyond the cap are closed at once; the ones that hold a place lose
// it at their time-out, and then everyone is answered again.
TEST_F(StatusServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  StartServer();
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(Connect());
  // Let the server take them in.
  std::this_thread::sleep_for(50ms);
  UniqueFd extra = Connect();
  EXPECT_TRUE(ClosedWithin(extra.get(), kTimeout / 2));
  for (UniqueFd& fd : idle) EXPECT_TRUE(ClosedWithin(fd.get(), kTimeout + 5s));
  ExpectAnswered();
}

TEST_F(StatusServerTest, StopEndsTheThreadWhileClientsHoldConnections) {
  StartServer();
  UniqueFd idle = Connect();
  const auto begin = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kTimeout);
  EXPECT_TRUE(ClosedWithin(idle.get(), 1s));
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// Runs AskStatus in a child process with the given user and group; returns
// its status and what it said.
int AskAs(const std::string& path, uid_t uid, gid_t gid, std::string& said) {
  PipeEnds pipe = MakePipe();
  if (!pipe.read) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    pipe.read.reset();
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(99);
    std::string answer, error;
    const int code = AskStatus(path, kStatusTextRequest, answer, error, std::chrono::seconds(5));
    const std::string out = code == 0 ? answer : error;
    (void)!write(pipe.write.get(), out.data(), out.size());
    _exit(code);
  }
  pipe.write.reset();
  char buffer[512];
  ssize_t n;
  while ((n = read(pipe.read.get(), buffer, sizeof buffer)) > 0) said.append(buffer, n);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;  // "nogroup" on Debian

TEST_F(StatusServerTest, AnOrdinaryUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  StartServer();
  std::string said;
  EXPECT_EQ(AskAs(path_, kNobody, kNoGroup, said), 1);
  EXPECT_NE(said.find("Permission denied"), std::string::npos) << said;
  ExpectAnswered();
}

// With StatusGroup, the group's members are answered and other users are
// refused by the peer check, the socket itself being open to all.
TEST_F(StatusServerTest, TheGroupOfTheSettingIsAnsweredAndNoOneElse) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  StartServer("nogroup");
  std::string said;
  EXPECT_EQ(AskAs(path_, kNobody, kNoGroup, said), 0) << said;
  EXPECT_EQ(said, "Versão: 1.0.0\n");
  said.clear();
  EXPECT_EQ(AskAs(path_, kNobody, 1 /* daemon */, said), 1);
  EXPECT_NE(said.find("permission denied"), std::string::npos) << said;
}

TEST(StatusServerGroup, AnUnknownGroupIsRefusedAtTheStart) {
  test::TempDir dir("cvb-status");
  EXPECT_THROW(StartStatusServer(dir.Path("s"), "no-such-group-here",
                                 [](std::string_view) { return std::string(); }),
               std::runtime_error);
}

}  // namespace
}  // namespace cvb
