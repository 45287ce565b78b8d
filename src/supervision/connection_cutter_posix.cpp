/*
 * Limits the time of a blocking client-library call. The constructor records the inodes of the
 * sockets already open and starts a thread that waits for the destructor's signal. If the limit
 * passes first, the thread lists the sockets again and shuts down those that are new and lead to
 * the given port.
 */
#include "supervision/connection_cutter_posix.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace cvb {
namespace {

// The inode of the socket behind descriptor `fd` ("socket:[12345]"), or 0.
unsigned long SocketInode(int dir_fd, const char* name) {
  char target[64];
  // readlinkat writes no terminator, so one byte is held back for it.
  const ssize_t n = readlinkat(dir_fd, name, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  const std::string text(target);
  if (text.rfind("socket:[", 0) != 0) return 0;
  // Skips the eight characters of "socket:["; strtoul stops at the bracket, so "socket:[12345]"
  // gives 12345.
  return std::strtoul(text.c_str() + 8, nullptr, 10);
}

// Calls `each(fd, inode)` for every socket descriptor of the process.
template <typename Each>
void ForEachSocket(Each each) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const unsigned long inode = SocketInode(dirfd(dir), entry->d_name);
    if (inode != 0) each(std::atoi(entry->d_name), inode);
  }
  closedir(dir);
}

std::set<unsigned long> SocketInodes() {
  std::set<unsigned long> inodes;
  ForEachSocket([&](int, unsigned long inode) { inodes.insert(inode); });
  return inodes;
}

// The remote port of a connected TCP socket, or -1.
int PeerPort(int fd) {
  int type = 0;
  socklen_t type_len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_STREAM) return -1;
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
  if (peer.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
  if (peer.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
  return -1;
}

}  // namespace

// The thread starts last, after `before_` is filled and the mutex and flag exist; the members'
// declaration order ensures this.
ConnectionCutter::ConnectionCutter(int port, std::chrono::milliseconds limit)
    : port_(port), before_(SocketInodes()), watcher_([this, limit] { Watch(limit); }) {}

ConnectionCutter::~ConnectionCutter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  done_changed_.notify_one();
  watcher_.join();
}

void ConnectionCutter::Watch(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Testing `done_` covers spurious wake-ups and a destructor that ran before the wait began.
  if (done_changed_.wait_for(lock, limit, [this] { return done_; })) return;
  // Set before the shutdown, so a caller whose call then fails already sees Cut() as true.
  cut_ = true;
  CutNewConnections();
}

void ConnectionCutter::CutNewConnections() {
  ForEachSocket([this](int fd, unsigned long inode) {
    // Compares inodes because descriptor numbers are reused after a close.
    if (before_.count(inode) == 0 && PeerPort(fd) == port_) (void)shutdown(fd, SHUT_RDWR);
  });
}

}  // namespace cvb
