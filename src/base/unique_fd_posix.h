#pragma once

// Owned POSIX descriptors: every fd the program holds (files, directories,
// inotify instances, eventfds, pidfds) sits in a UniqueFd, so that it is
// closed on every path out of its scope, exceptions included.

#include <unistd.h>

#include <utility>

namespace cvb {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd` over; a negative value holds nothing (a failed open, say).
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Close(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Closes what is held and takes `fd` over.
  void reset(int fd = -1) {
    Close();
    fd_ = fd;
  }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  void Close() {
    // close() is not retried on EINTR: on Linux the descriptor is released
    // whatever it returns.
    if (fd_ >= 0) (void)::close(fd_);
  }

  int fd_ = -1;
};

}  // namespace cvb
