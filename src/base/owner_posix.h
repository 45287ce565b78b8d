#pragma once

// The owners of POSIX handles (base/owner.h): descriptors (files,
// directories, inotify instances, eventfds, pidfds, sockets, pipes),
// directory streams and loaded libraries.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/owner.h"

namespace cvb {

struct FdTraits {
  using Value = int;
  static Value Empty() noexcept { return -1; }
  static bool Holds(Value fd) noexcept { return fd >= 0; }
  static void Release(Value fd) noexcept { (void)Close(fd); }
  // close's own result: 0, or -1 with errno (EIO: a write did not reach the
  // file).  Not retried on EINTR: on Linux the descriptor is released
  // whatever it returns.
  static int Close(Value fd) noexcept { return ::close(fd); }
};
using UniqueFd = Owner<FdTraits>;

// The two ends of a pipe, made with pipe2's `flags`; both hold nothing when
// no pipe could be made (errno tells why).
struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};
inline PipeEnds MakePipe(int flags = O_CLOEXEC) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, flags) != 0) return {};
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

struct DirTraits : NullIsNothing<DIR*> {
  static void Release(Value d) noexcept { (void)::closedir(d); }
};
using UniqueDir = Owner<DirTraits>;

struct LibraryTraits : NullIsNothing<void*> {
  static void Release(Value l) noexcept { (void)::dlclose(l); }
};
using UniqueLibrary = Owner<LibraryTraits>;

}  // namespace cvb
