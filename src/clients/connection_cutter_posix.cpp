/*
 * Bounds a blocking call by noting the socket inodes open at construction and letting a thread
 * wait until the destructor signals the end or the limit passes. At the limit the thread lists the
 * sockets again and shuts down the TCP connections whose inode was not noted. The destructor joins
 * the thread, so no cut outlasts the object.
 */
#include "clients/connection_cutter_posix.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/owner_posix.h"

namespace cvb {
namespace {

// The inode of the socket behind descriptor `fd` ("socket:[12345]"), or 0.
unsigned long SocketInode(int dir_fd, const char* name) {
  char target[64];
  const ssize_t n = readlinkat(dir_fd, name, target, sizeof target - 1);
  if (n <= 0) return 0;
  // readlinkat writes no terminator; the size passed above keeps one byte free for it.
  target[n] = '\0';
  const std::string text(target);
  if (text.rfind("socket:[", 0) != 0) return 0;
  // Skips the 8 characters of "socket:[" and stops at the "]".
  return std::strtoul(text.c_str() + 8, nullptr, 10);
}

// Calls `each(fd, inode)` for every socket descriptor of the process.
template <typename Each>
void ForEachSocket(Each each) {
  const UniqueDir dir(opendir("/proc/self/fd"));
  if (!dir) return;
  while (const dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const unsigned long inode = SocketInode(dirfd(dir.get()), entry->d_name);
    if (inode != 0) each(std::atoi(entry->d_name), inode);
  }
}

std::set<unsigned long> SocketInodes() {
  std::set<unsigned long> inodes;
  ForEachSocket([&](int, unsigned long inode) { inodes.insert(inode); });
  return inodes;
}

// Whether `fd` is a TCP connection (a connected stream socket of IPv4 or
// IPv6).
bool IsTcpConnection(int fd) {
  int type = 0;
  socklen_t type_len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_STREAM) {
    return false;
  }
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  // Fails for a socket without a peer, such as a listening one, which is therefore left alone.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  return peer.ss_family == AF_INET || peer.ss_family == AF_INET6;
}

}  // namespace

struct ConnectionCutter::Watcher {
  explicit Watcher(std::chrono::milliseconds limit)
      : before(SocketInodes()), thread([this, limit] { Watch(limit); }) {}

  ~Watcher() {
    {
      // Set under the mutex, so that the notification cannot fall between the watcher's check of
      // done and its sleep; join would then last until the limit.
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    done_changed.notify_one();
    thread.join();
  }

  void Watch(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    if (done_changed.wait_for(lock, limit, [this] { return done; })) return;
    // Set before the shutdowns, so a caller whose call fails because of them already finds Cut()
    // true.
    cut = true;
    ForEachSocket([this](int fd, unsigned long inode) {
      if (before.count(inode) == 0 && IsTcpConnection(fd)) (void)shutdown(fd, SHUT_RDWR);
    });
  }

  // Inodes, not descriptor numbers: a number closed and used again during the call would pass for
  // an old connection.
  const std::set<unsigned long> before;  // socket inodes open at construction
  std::atomic<bool> cut{false};
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::thread thread;  // last: starts once everything above is made
};

ConnectionCutter::ConnectionCutter(std::chrono::milliseconds limit)
    : watcher_(std::make_unique<Watcher>(limit)) {}

// Defined here because the unique_ptr needs the complete Watcher to delete it.
ConnectionCutter::~ConnectionCutter() = default;

bool ConnectionCutter::Cut() const { return watcher_->cut.load(); }

}  // namespace cvb
