// The status server on Linux: a Unix stream socket, peers checked with
// SO_PEERCRED (root, or a member of the allowed group), one request line per
// connection, answered from a thread of its own that waits in poll() and so
// costs nothing while nobody asks.  Every connection has a deadline, a size
// limit and a place among a few: a client that sends garbage, nothing or too
// much, or never reads, is cut off, and the service never waits for one.
// One place is kept for root, and each other user holds at most a few, so
// that no member of the group can shut root out; a flood of connections is
// taken in at a bounded rate (see StatusServerLimits).
//
// The socket's folder is opened once and must be root's (or the service's
// account's) and writable by no one else: the socket is bound through that
// open folder and its mode set relative to it, so that nothing another user
// can change redirects the bind or the change of mode.

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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

// The credentials of the peer of `fd`, as they were when it connected.
bool PeerCredentials(int fd, ucred& cred) {
  socklen_t length = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && length == sizeof cred;
}

// Whether the peer may ask: root, or with `group` a process whose group or
// supplementary groups hold it.
bool PeerAllowed(int fd, const ucred& cred, bool has_group, gid_t group) {
  if (cred.uid == 0) return true;
  if (!has_group) return false;
  if (cred.gid == group) return true;
  std::vector<gid_t> groups(64);
  socklen_t length = 0;
  for (;;) {
    length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) break;
    if (errno != ERANGE || groups.size() >= 65536) return false;
    groups.resize(length / sizeof(gid_t) + 1);
  }
  groups.resize(length / sizeof(gid_t));
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The socket's folder must belong to root (or to the service's own account)
// and be writable by no one else: whoever can change its entries could swap
// the socket for a link between the bind and the change of its mode.
void CheckFolder(const std::string& folder, const struct stat& st) {
  const std::string refused = "The status socket's folder \"" + folder + "\" is refused: ";
  const std::string rule = " (it must be root's and writable by no one else)";
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error(refused + "it is not a folder");
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    throw std::runtime_error(refused + "it belongs to user id " + std::to_string(st.st_uid) + rule);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw std::runtime_error(refused + "group or others can write it (mode " +
                             ModeText(st.st_mode) + ")" + rule);
  }
}

struct Connection {
  UniqueFd fd;
  uid_t uid = 0;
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
    const std::size_t slash = path_.find_last_of('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
    name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    if (name_.empty() || name_ == "." || name_ == "..") {
      throw std::runtime_error("The status socket's path \"" + path_ + "\" names no file");
    }
    folder_.reset(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_) {
      throw std::runtime_error(
          SystemError("Cannot open the status socket's folder \"" + folder + "\"", errno));
    }
    struct stat fs {};
    if (fstat(folder_.get(), &fs) != 0) {
      throw std::runtime_error(
          SystemError("Cannot read the status socket's folder \"" + folder + "\"", errno));
    }
    CheckFolder(folder, fs);
    // The bind goes through the folder opened and checked above, whatever
    // its path leads to by now.
    const std::string through = "/proc/self/fd/" + std::to_string(folder_.get()) + "/" + name_;
    if (!FillAddress(through, address)) {
      throw std::runtime_error("The status socket's name \"" + name_ + "\" is too long");
    }
    listen_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listen_) throw std::runtime_error(SystemError("Cannot make the status socket", errno));
    // A socket left by an earlier run (a crash) is replaced; anything else at
    // that name is left alone and the bind fails.
    struct stat st {};
    if (fstatat(folder_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISSOCK(st.st_mode)) {
      (void)unlinkat(folder_.get(), name_.c_str(), 0);
    }
    if (bind(listen_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error(
          SystemError("Cannot open the status socket \"" + path_ + "\"", errno));
    }
    bound_ = true;
    // A group's members must be able to pass through the socket's folder
    // (the unit's runtime folder, root's and 0750): it gets search rights for
    // all (not listing), and the peer check alone decides.
    if (has_group_ && fs.st_uid == geteuid()) {
      (void)fchmod(folder_.get(), (fs.st_mode & 07777) | 0011);
    }
    // Root alone, or anyone who can reach it when a group may ask: the peer
    // check below decides who is answered.  Set on the name in the checked
    // folder, where only its owner can put anything.
    if (fchmodat(folder_.get(), name_.c_str(), has_group_ ? 0666 : 0600, 0) != 0 ||
        listen(listen_.get(), static_cast<int>(limits_.max_connections)) != 0) {
      const int code = errno;
      Unbind();
      throw std::runtime_error(SystemError("Cannot listen on \"" + path_ + "\"", code));
    }
    wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) {
      const int code = errno;
      Unbind();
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
    Unbind();
  }

 private:
  void Unbind() {
    if (bound_) (void)unlinkat(folder_.get(), name_.c_str(), 0);
    bound_ = false;
  }

  void Run() {
    std::vector<pollfd> fds;
    for (;;) {
      // While the intake is paused, the listening socket is left out (a
      // negative descriptor is ignored by poll).
      const bool paused = SteadyClock::now() < paused_until_;
      fds.clear();
      fds.push_back({wake_.get(), POLLIN, 0});
      fds.push_back({paused ? -1 : listen_.get(), POLLIN, 0});
      auto next = paused ? paused_until_ : SteadyClock::time_point::max();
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
      if (!paused && (fds[1].revents & POLLIN)) Accept();
    }
  }

  // Why a peer that may ask gets no place now; empty when it gets one.
  std::string Busy(uid_t uid) const {
    std::size_t others = 0, own = 0;
    for (const Connection& c : connections_) {
      if (c.uid != 0) ++others;
      if (c.uid == uid) ++own;
    }
    const std::size_t others_cap = limits_.max_connections > 0 ? limits_.max_connections - 1 : 0;
    if (connections_.size() >= limits_.max_connections || (uid != 0 && others >= others_cap)) {
      return "busy: too many connections at once, try again";
    }
    if (uid != 0 && own >= limits_.max_per_user) {
      return "busy: too many connections of this user at once";
    }
    return {};
  }

  // Counts a connection of a user other than root against the intake's
  // window; pauses the intake once the window's share is used up.
  void CountIntake() {
    const auto now = SteadyClock::now();
    if (now - window_start_ >= limits_.accept_window) {
      window_start_ = now;
      window_accepts_ = 0;
    }
    if (++window_accepts_ >= limits_.max_accepts) {
      paused_until_ = window_start_ + limits_.accept_window;
    }
  }

  void Accept() {
    while (SteadyClock::now() >= paused_until_) {
      UniqueFd fd(accept4(listen_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) return;  // none left (or a failure of that one client)
      ucred cred{};
      if (!PeerCredentials(fd.get(), cred)) continue;
      if (cred.uid != 0) CountIntake();
      std::string refusal;
      if (!PeerAllowed(fd.get(), cred, has_group_, group_)) {
        refusal = std::string("permission denied: the status is for root") +
                  (has_group_ ? " and the members of the group set by StatusGroup" : "");
      } else {
        refusal = Busy(cred.uid);
      }
      if (!refusal.empty()) {
        const std::string text = std::string(kStatusRefusal) + refusal + "\n";
        (void)send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        continue;
      }
      Connection c;
      c.fd = std::move(fd);
      c.uid = cred.uid;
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
  UniqueFd folder_;   // the socket's folder, opened and checked
  std::string name_;  // the socket's name in it
  UniqueFd listen_;
  UniqueFd wake_;
  bool bound_ = false;
  // The server thread's alone: the connections, and the intake's window.
  std::list<Connection> connections_;
  SteadyClock::time_point window_start_{};
  std::size_t window_accepts_ = 0;
  SteadyClock::time_point paused_until_{};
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
  // The connection waits in the server's queue while the server's intake is
  // paused (a flood): that wait is bounded too.
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval limit{static_cast<time_t>(whole / 1000000), static_cast<suseconds_t>(whole % 1000000)};
  (void)setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const auto waited = [&] {
    return "The service did not answer within " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s";
  };
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int code = errno;
    if (code == EAGAIN || code == EINPROGRESS) {
      error = waited();
      return 1;
    }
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
      error = waited();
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
