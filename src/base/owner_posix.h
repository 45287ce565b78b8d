#pragma once

// The owners of POSIX handles (base/owner.h): descriptors (files,
// directories, inotify instances, eventfds, pidfds, sockets), directory
// streams and loaded libraries.

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include "base/owner.h"

namespace cvb {

struct FdTraits {
  using Value = int;
  static Value Empty() noexcept { return -1; }
  static bool Holds(Value fd) noexcept { return fd >= 0; }
  // close() is not retried on EINTR: on Linux the descriptor is released
  // whatever it returns.
  static void Release(Value fd) noexcept { (void)::close(fd); }
};
using UniqueFd = Owner<FdTraits>;

struct DirTraits {
  using Value = DIR*;
  static Value Empty() noexcept { return nullptr; }
  static bool Holds(Value d) noexcept { return d != nullptr; }
  static void Release(Value d) noexcept { (void)::closedir(d); }
};
using UniqueDir = Owner<DirTraits>;

struct LibraryTraits {
  using Value = void*;
  static Value Empty() noexcept { return nullptr; }
  static bool Holds(Value l) noexcept { return l != nullptr; }
  static void Release(Value l) noexcept { (void)::dlclose(l); }
};
using UniqueLibrary = Owner<LibraryTraits>;

}  // namespace cvb
