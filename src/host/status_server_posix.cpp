// The status server on Linux: a Unix stream socket, peers checked with
// SO_PEERCRED (root, or a member of the allowed group), one request line per
// connection, answered from a thread of its own that waits in poll() and so
// costs nothing while nobody asks.  Every connection has a deadline, a size
// limit and a place among a few: a client that sends garbage, nothing or too
// much, or never reads, is cut off, and the service never waits for one.

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/identity.h"
#include "base/owner_posix.h"
#include "host/status_server.h"

namespace cvb {

namespace {

using SteadyClock = std::chrono::steady_clock;

// In the service's runtime folder, which systemd makes at each start.
const std::string kDefaultSocket = std::string("/run/") + kServiceName + "/status.sock";

std::string SystemError(const std::string& what, int code) {
  return what + ": " + std::strerror(code);
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// The group's id; raises when no such group is known.
gid_t GroupId(const std::string& name) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  const int rc = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr) {
    throw std::runtime_error("The group \"" + name +
                             "\" (setting StatusGroup) is not known to this system");
  }
  return found->gr_gid;
}

// Whether the peer of `fd` may ask: root, or with `group` a process whose
// group or supplementary groups hold it, as they were when it connected.
bool PeerAllowed(int fd, bool has_group, gid_t group) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  if (cred.uid == 0) return true;
  if (!has_group) return false;
  if (cred.gid == group) return true;
  std::vector<gid_t> groups(64);
  for (;;) {
    length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) break;
    if (errno != ERANGE || groups.size() >= 65536) return false;
    groups.resize(length / sizeof(gid_t) + 1);
  }
  groups.resize(length / sizeof(gid_t));
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

struct Connection {
  UniqueFd fd;
  SteadyClock::time_point deadline;
  std::string in;
  std::string out;
  std::size_t sent = 0;
  bool answering = false;
};

class PosixStatusServer : public StatusServer {
 public:
  PosixStatusServer(const std::string& path, const std::string& allowed_group, StatusAnswer answer,
                    StatusServerLimits limits)
      : path_(path), answer_(std::move(answer)), limits_(limits) {
    if (!allowed_group.empty()) {
      group_ = GroupId(allowed_group);
      has_group_ = true;
    }
    sockaddr_un address{};
    if (!FillAddress(path_, address)) {
      throw std::runtime_error("The status socket's path \"" + path_ + "\" is too long");
    }
    listen_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listen_) throw std::runtime_error(SystemError("Cannot make the status socket", errno));
    // A socket left by an earlier run (a crash) is replaced; anything else at
    // that name is left alone and the bind fails.
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) (void)unlink(path_.c_str());
    if (bind(listen_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error(
          SystemError("Cannot open the status socket \"" + path_ + "\"", errno));
    }
    bound_ = true;
    // A group's members must be able to pass through the socket's folder
    // (the unit's runtime folder, root's and 0750): it gets search rights for
    // all (not listing), and the peer check alone decides.
    if (has_group_) {
      const std::string folder = path_.substr(0, path_.find_last_of('/') + 1);
      struct stat fs {};
      if (!folder.empty() && stat(folder.c_str(), &fs) == 0 && fs.st_uid == geteuid()) {
        (void)chmod(folder.c_str(), (fs.st_mode & 07777) | 0011);
      }
    }
    // Root alone, or anyone who can reach it when a group may ask: the peer
    // check below decides who is answered.
    if (chmod(path_.c_str(), has_group_ ? 0666 : 0600) != 0 ||
        listen(listen_.get(), static_cast<int>(limits_.max_connections)) != 0) {
      const int code = errno;
      (void)unlink(path_.c_str());
      throw std::runtime_error(SystemError("Cannot listen on \"" + path_ + "\"", code));
    }
    wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) {
      const int code = errno;
      (void)unlink(path_.c_str());
      throw std::runtime_error(SystemError("Cannot make the status server's eventfd", code));
    }
    thread_ = std::thread([this] {
      // Named for ps and top (and the footprint benchmark).
      (void)pthread_setname_np(pthread_self(), "cvb-status");
      Run();
    });
  }

  ~PosixStatusServer() override { Stop(); }

  void Stop() override {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
    thread_.join();
    connections_.clear();
    // Connections not yet taken in are closed with the listening socket.
    listen_.reset();
    if (bound_) (void)unlink(path_.c_str());
    bound_ = false;
  }

 private:
  void Run() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({wake_.get(), POLLIN, 0});
      fds.push_back({listen_.get(), POLLIN, 0});
      auto next = SteadyClock::time_point::max();
      for (const Connection& c : connections_) {
        fds.push_back({c.fd.get(), static_cast<short>(c.answering ? POLLOUT : POLLIN), 0});
        next = std::min(next, c.deadline);
      }
      int wait = -1;  // nobody connected: sleep until someone is
      if (next != SteadyClock::time_point::max()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(next - SteadyClock::now()).count();
        wait = static_cast<int>(std::clamp<long long>(left, 0, 60000));
      }
      if (poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      // The connections in the order of fds (new ones are appended after).
      std::size_t i = 2;
      const auto now = SteadyClock::now();
      for (auto it = connections_.begin(); it != connections_.end(); ++i) {
        const bool keep = now < it->deadline && Serve(*it, fds[i].revents);
        it = keep ? std::next(it) : connections_.erase(it);
      }
      if (fds[1].revents & POLLIN) Accept();
    }
  }

  void Accept() {
    for (;;) {
      UniqueFd fd(accept4(listen_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) return;  // none left (or a failure of that one client)
      if (connections_.size() >= limits_.max_connections) continue;  // closed: too many
      if (!PeerAllowed(fd.get(), has_group_, group_)) {
        const std::string refusal =
            std::string(kStatusRefusal) + "permission denied: the status is for root" +
            (has_group_ ? " and the members of the group set by StatusGroup" : "") + "\n";
        (void)send(fd.get(), refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        continue;
      }
      Connection c;
      c.fd = std::move(fd);
      c.deadline = SteadyClock::now() + limits_.timeout;
      // The request has nearly always come with the connection: served at
      // once, without another turn of poll().
      if (Serve(c, POLLIN)) connections_.push_back(std::move(c));
    }
  }

  // Reads the request or writes the answer; false when the connection is
  // done with (answered, cut off, or gone).
  bool Serve(Connection& c, short revents) {
    if (revents == 0) return true;
    if (!c.answering) {
      char buffer[256];
      const std::size_t room = limits_.max_request - c.in.size();
      const ssize_t n = recv(c.fd.get(), buffer, std::min(sizeof buffer, room), MSG_DONTWAIT);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      if (n == 0) return false;  // ended without a whole request
      c.in.append(buffer, static_cast<std::size_t>(n));
      const std::size_t end = c.in.find('\n');
      if (end == std::string::npos) return c.in.size() < limits_.max_request;
      std::string_view line(c.in.data(), end);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      c.out = answer_(line);
      if (c.out.empty()) c.out = std::string(kStatusRefusal) + "unknown request\n";
      c.answering = true;
      // Try at once: the answer nearly always fits in the socket's buffer.
      revents = POLLOUT;
    }
    if (revents & (POLLERR | POLLHUP)) return false;
    const ssize_t n =
        send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    c.sent += static_cast<std::size_t>(n);
    return c.sent < c.out.size();
  }

  const std::string path_;
  const StatusAnswer answer_;
  const StatusServerLimits limits_;
  bool has_group_ = false;
  gid_t group_ = 0;
  UniqueFd listen_;
  UniqueFd wake_;
  bool bound_ = false;
  std::list<Connection> connections_;  // the server thread's alone
  std::thread thread_;
};

}  // namespace

std::string StatusChannelPath() {
  const char* path = std::getenv(kStatusSocketEnvironment);
  return path != nullptr && *path != '\0' ? std::string(path) : std::string(kDefaultSocket);
}

std::unique_ptr<StatusServer> StartStatusServer(const std::string& path,
                                                const std::string& allowed_group,
                                                StatusAnswer answer, StatusServerLimits limits) {
  return std::make_unique<PosixStatusServer>(path, allowed_group, std::move(answer), limits);
}

int AskStatus(const std::string& path, std::string_view request, std::string& answer,
              std::string& error, std::chrono::milliseconds timeout) {
  answer.clear();
  sockaddr_un address{};
  if (!FillAddress(path, address)) {
    error = "The status socket's path \"" + path + "\" is too long";
    return 1;
  }
  const UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    error = SystemError("Cannot make a socket", errno);
    return 1;
  }
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int code = errno;
    if (code == ENOENT || code == ECONNREFUSED) {
      error = "The service is not running: nothing answers at \"" + path + "\"";
      return 3;
    }
    if (code == EACCES || code == EPERM) {
      error = "Permission denied at \"" + path +
              "\": the status is for root and the members of the group set by StatusGroup";
      return 1;
    }
    error = SystemError("Cannot reach the service at \"" + path + "\"", code);
    return 1;
  }
  const std::string line = std::string(request) + "\n";
  if (send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    // A refusal may already wait to be read; otherwise this is the failure.
    if (errno != EPIPE && errno != ECONNRESET) {
      error = SystemError("Cannot ask the service", errno);
      return 1;
    }
  }
  const auto deadline = SteadyClock::now() + timeout;
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      error = "The service did not answer within " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
              " s";
      return 1;
    }
    const ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != ECONNRESET) {
      error = SystemError("Cannot read the service's answer", errno);
      return 1;
    }
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
    if (answer.size() > (1u << 20)) {
      error = "The service's answer is too long";
      return 1;
    }
  }
  return SettleStatusAnswer(answer, error);
}

}  // namespace cvb
