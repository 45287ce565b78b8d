// The status server on its Unix socket: answers, refusals, and clients that
// try to hold it up (garbage, silence, a megabyte, never reading, too many at
// once); after each, the next client is answered as before.  Root keeps a
// place whatever the others hold, and the socket's folder must be root's.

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
#include "harness/child_process.h"
#include "harness/temp_dir.h"
#include "host/status_server.h"

namespace cvb {
namespace {

using namespace std::chrono_literals;

// Long enough for a loaded machine, short enough for the test.
constexpr std::chrono::milliseconds kTimeout{300};

class StatusServerTest : public ::testing::Test {
 protected:
  void StartServer(const std::string& group = "", std::chrono::milliseconds timeout = kTimeout) {
    StatusServerLimits limits;
    limits.timeout = timeout;
    limits.max_connections = 4;
    limits.max_per_user = 2;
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

using test::kNobody;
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

// Another user's connections, held by a child process under that user until
// the object goes.
class HeldConnections {
 public:
  // Connects `count` times as `uid` (group nogroup) and waits (at most 10 s)
  // until `refusals` of them were refused, then a moment for any further one.
  HeldConnections(const std::string& path, uid_t uid, int count, int refusals) {
    PipeEnds report = MakePipe();
    PipeEnds release = MakePipe();
    pid_ = fork();
    if (pid_ == 0) {
      report.read.reset();
      release.write.reset();
      if (setgroups(0, nullptr) != 0 || setgid(kNoGroup) != 0 || setuid(uid) != 0) _exit(99);
      std::vector<UniqueFd> fds;
      std::vector<bool> refused;
      std::string said;
      for (int i = 0; i < count; ++i) {
        UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
          _exit(98);
        }
        fds.push_back(std::move(fd));
        refused.push_back(false);
      }
      int seen = 0;
      const auto look = [&](std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
          for (std::size_t i = 0; i < fds.size(); ++i) {
            char buffer[256];
            const ssize_t n =
                refused[i] ? -1 : recv(fds[i].get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) continue;
            refused[i] = true;
            ++seen;
            if (said.empty()) said.assign(buffer, static_cast<std::size_t>(n));
          }
          if (seen >= refusals && limit > 100ms) return;
          std::this_thread::sleep_for(5ms);
        }
      };
      look(10s);
      look(100ms);
      const std::string out = std::to_string(seen) + " " + said;
      (void)!write(report.write.get(), out.data(), out.size());
      report.write.reset();
      char byte;
      (void)!read(release.read.get(), &byte, 1);  // until the parent lets go
      _exit(0);
    }
    report.write.reset();
    release.read.reset();
    release_ = std::move(release.write);
    char buffer[512];
    ssize_t n;
    while ((n = read(report.read.get(), buffer, sizeof buffer)) > 0) said_.append(buffer, n);
  }
  ~HeldConnections() {
    release_.reset();
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
  }
  // "<refused> <first refusal>".
  const std::string& said() const { return said_; }

 private:
  pid_t pid_ = -1;
  UniqueFd release_;
  std::string said_;
};

// A member of StatusGroup holds no more than its share of the places, and
// the others, root above all, are still answered.
TEST_F(StatusServerTest, AUserHoldsNoMoreThanItsShare) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  StartServer("nogroup", 10s);
  const HeldConnections held(path_, kNobody, 4, 2);
  EXPECT_TRUE(held.said().starts_with("2 ERR busy: too many connections of this user"))
      << held.said();
  std::string said;
  EXPECT_EQ(AskAs(path_, kNobody - 1, kNoGroup, said), 0) << said;
  ExpectAnswered();
}

// Other users fill every place they may have: root is answered at once
// (its place is kept), a further user is refused with the reason.
TEST_F(StatusServerTest, RootIsAnsweredWhileOthersHoldEveryPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  StartServer("nogroup", 10s);
  const HeldConnections first(path_, kNobody, 2, 0);
  EXPECT_EQ(first.said(), "0 ") << "both taken in";
  const HeldConnections second(path_, kNobody - 1, 2, 1);
  EXPECT_TRUE(second.said().starts_with("1 ERR busy: too many connections at once"))
      << second.said();
  std::string said;
  EXPECT_EQ(AskAs(path_, kNobody - 2, kNoGroup, said), 1);
  EXPECT_NE(said.find("busy"), std::string::npos) << said;
  ExpectAnswered();
}

// The socket's folder: one that another user owns, or that group or others
// can write, is refused with a message naming it; nothing is made in it.
struct FolderCase {
  const char* name;
  uid_t owner;
  mode_t mode;
  const char* why;
};

class StatusSocketFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(StatusSocketFolder, IsRefusedUnlessOnlyRootCanChangeIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  test::TempDir dir("cvb-status");
  const std::string folder = dir.Path("run");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(chown(folder.c_str(), GetParam().owner, GetParam().owner), 0);
  ASSERT_EQ(chmod(folder.c_str(), GetParam().mode), 0);
  try {
    StartStatusServer(folder + "/status.sock", "", [](std::string_view) { return std::string(); });
    ADD_FAILURE() << "the folder was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "The status socket's folder \"" + folder +
                                         "\" is refused: " + GetParam().why +
                                         " (it must be root's and writable by no one else)");
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "/status.sock"));
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusSocketFolder,
                         ::testing::Values(FolderCase{"OwnedByNobody", kNobody, 0755,
                                                      "it belongs to user id 65534"},
                                           FolderCase{"WritableByOthers", 0, 01777,
                                                      "group or others can write it (mode 1777)"},
                                           FolderCase{"WritableByGroup", 0, 0770,
                                                      "group or others can write it (mode 0770)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The socket's mode is its own whatever the umask: 0600 for root alone, 0666
// when a group may ask (the peer check decides), and the folder is then
// passable by all.
TEST_F(StatusServerTest, TheSocketsModeDoesNotDependOnTheUmask) {
  namespace fs = std::filesystem;
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    for (const std::string group : {"", "nogroup"}) {
      if (!group.empty() && geteuid() != 0) continue;
      const mode_t previous = umask(mask);
      StartServer(group);
      umask(previous);
      EXPECT_EQ(fs::status(path_).permissions(), group.empty() ? fs::perms(0600) : fs::perms(0666))
          << "umask " << mask << ", group '" << group << "'";
      if (!group.empty()) {
        EXPECT_EQ(fs::status(dir_.path()).permissions() & fs::perms(0011), fs::perms(0011));
      }
      ExpectAnswered();
      server_.reset();
    }
  }
}

}  // namespace
}  // namespace cvb
