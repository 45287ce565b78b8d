// Folder change notifications on Linux: inotify, one watch per directory of
// the tree.  inotify is not recursive, so the tree is walked at the start and
// every directory that appears later (created or moved in) is walked and
// watched as it is reported; directories that leave the tree are unwatched.
// Directories are reached by their path below the watched folder.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "supervision/folder_watcher.h"

namespace cvb {
namespace {

// The kinds of change that count: names created, deleted or moved in or out,
// and a file's content (size and last-write time).  Attribute changes
// (IN_ATTRIB) and reads (IN_ACCESS, IN_OPEN, IN_CLOSE_NOWRITE) do not.
constexpr std::uint32_t kChangeMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE;
// Subdirectories: only real directories, never through a symbolic link, and
// no events for files that were unlinked while still open.
constexpr std::uint32_t kSubdirMask = kChangeMask | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// The watched folder itself also reports its own removal or renaming.
constexpr std::uint32_t kRootMask =
    kChangeMask | IN_ONLYDIR | IN_EXCL_UNLINK | IN_DELETE_SELF | IN_MOVE_SELF;

// Reads per WaitForChange once a change has been seen: bounds the time spent
// draining while something keeps writing, so the change is handed on.
constexpr int kMaxDrainReads = 64;

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) (void)::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  void reset(int fd) {
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string ReadLimit(const char* path) {
  std::ifstream in(path);
  std::string value;
  if (in >> value) return value;
  return {};
}

// The limit in force for this user: the namespace's own value where the
// kernel has one, else the global sysctl.
std::string WatchLimitText() {
  std::string value = ReadLimit("/proc/sys/user/max_inotify_watches");
  if (value.empty()) value = ReadLimit("/proc/sys/fs/inotify/max_user_watches");
  return value.empty() ? "" : " = " + value;
}

std::string InstanceLimitText() {
  std::string value = ReadLimit("/proc/sys/user/max_inotify_instances");
  if (value.empty()) value = ReadLimit("/proc/sys/fs/inotify/max_user_instances");
  return value.empty() ? "" : " = " + value;
}

[[noreturn]] void RaiseWatchFailure(const std::string& root, int err) {
  std::string reason;
  if (err == ENOSPC) {
    reason =
        "the folder tree is larger than the user's inotify watch limit "
        "(fs.inotify.max_user_watches" +
        WatchLimitText() + ")";
  } else if (err == EMFILE) {
    reason = "the user has too many inotify instances (fs.inotify.max_user_instances" +
             InstanceLimitText() + ")";
  } else {
    reason = std::strerror(err);
  }
  throw std::runtime_error("Cannot watch the folder \"" + root + "\": " + reason);
}

std::string Join(const std::string& parent, const char* name) {
  return parent.empty() ? std::string(name) : parent + "/" + name;
}

// Raised inside the walk when the watch limit is reached.
struct WatchLimitReached {
  int err;
};

class InotifyWatch : public DirectoryWatch {
 public:
  explicit InotifyWatch(const std::string& root) : root_(root) {
    inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (inotify_.get() < 0) RaiseWatchFailure(root_, errno);
    cancel_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (cancel_.get() < 0) RaiseWatchFailure(root_, errno);
    // No descriptor of the tree stays open: an open directory would hold back
    // the notice of the watched folder's own removal.
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0) RaiseWatchFailure(root_, errno);
    root_dev_ = st.st_dev;
    root_ino_ = st.st_ino;

    root_wd_ = ::inotify_add_watch(inotify_.get(), root_.c_str(), kRootMask);
    if (root_wd_ < 0) RaiseWatchFailure(root_, errno);
    Remember(root_wd_, "");
    try {
      AddSubdirectories("");
    } catch (const WatchLimitReached& limit) {
      RaiseWatchFailure(root_, limit.err);
    }
  }

  // Changes already queued when Cancel() comes are still reported; the call
  // after that returns false.
  bool WaitForChange() override {
    if (ended_) return false;
    bool changed = false;
    int reads = 0;
    for (;;) {
      std::array<pollfd, 2> fds{{{inotify_.get(), POLLIN, 0}, {cancel_.get(), POLLIN, 0}}};
      // Block until something happens; once a change has been seen, only take
      // what is already queued.
      const int ready = ::poll(fds.data(), fds.size(), changed ? 0 : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        ended_ = true;
        return changed;
      }
      if (ready == 0) return changed;
      if ((fds[0].revents & POLLIN) != 0) {
        if (!ReadEvents(changed)) {
          ended_ = true;
          return changed;
        }
        if (changed && ++reads >= kMaxDrainReads) return true;
        continue;
      }
      // Cancelled, or the inotify descriptor failed.
      ended_ = true;
      return changed;
    }
  }

  void Cancel() override {
    const std::uint64_t one = 1;
    (void)!::write(cancel_.get(), &one, sizeof one);
  }

 private:
  // Reads one buffer of queued events and applies them; false when the watch
  // has ended.
  bool ReadEvents(bool& changed) {
    alignas(inotify_event) std::array<char, 64 * 1024> buffer;
    ssize_t n;
    do {
      n = ::read(inotify_.get(), buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN;
    if (n == 0) return false;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer.data() + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (!Apply(*ev, changed)) return false;
    }
    return true;
  }

  bool Apply(const inotify_event& ev, bool& changed) {
    if ((ev.mask & IN_Q_OVERFLOW) != 0) {
      // Events were lost: count a change and bring the set of watched
      // directories up to date with the tree.
      changed = true;
      return Resync();
    }
    if (ev.wd == root_wd_ && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
      return false;
    }
    if ((ev.mask & IN_IGNORED) != 0) {
      Forget(ev.wd);
      return true;
    }
    if ((ev.mask & kChangeMask) != 0) changed = true;
    if ((ev.mask & IN_ISDIR) == 0 || ev.len == 0) return true;
    const auto dir = dirs_.find(ev.wd);
    if (dir == dirs_.end()) return true;  // a directory already unwatched
    const std::string child = Join(dir->second, ev.name);
    if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
      // Watch it first, then walk it: whatever it already holds, or gets
      // before its watch was added, is covered by this very change.
      try {
        AddTree(child);
      } catch (const WatchLimitReached&) {
        // Out of watches: the rest of the tree goes on being watched.
      }
      // A new folder that cannot be found by its path: when a folder above
      // the watched one was renamed, the watched folder's path has gone, as if
      // it had been renamed itself.
      if (lost_ && !RootInPlace()) return false;
      lost_ = false;
    } else if ((ev.mask & (IN_MOVED_FROM | IN_DELETE)) != 0) {
      RemoveTree(child);
    }
    return true;
  }

  void Remember(int wd, const std::string& rel) {
    const auto old = dirs_.find(wd);
    if (old != dirs_.end() && old->second != rel) wds_.erase(old->second);
    dirs_[wd] = rel;
    wds_[rel] = wd;
  }

  void Forget(int wd) {
    const auto it = dirs_.find(wd);
    if (it == dirs_.end()) return;
    const auto by_path = wds_.find(it->second);
    if (by_path != wds_.end() && by_path->second == wd) wds_.erase(by_path);
    dirs_.erase(it);
  }

  // Watches `rel` and every directory below it; a directory that vanished or
  // cannot be read is skipped.
  void AddTree(const std::string& rel) {
    if (AddWatch(rel) >= 0) AddSubdirectories(rel);
  }

  int AddWatch(const std::string& rel) {
    const std::string path = root_ + "/" + rel;
    const int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), kSubdirMask);
    if (wd < 0) {
      if (errno == ENOSPC || errno == ENOMEM) throw WatchLimitReached{errno};
      if (errno == ENOENT) lost_ = true;
      return -1;
    }
    Remember(wd, rel);
    return wd;
  }

  // Walks below `top` (already watched), depth first, adding a watch on each
  // directory before reading it so that nothing created meanwhile is missed.
  void AddSubdirectories(const std::string& top) {
    std::vector<std::string> pending{top};
    while (!pending.empty()) {
      const std::string rel = std::move(pending.back());
      pending.pop_back();
      const std::string path = rel.empty() ? root_ : root_ + "/" + rel;
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      // getdents64 straight away: a directory stream would cost three more
      // system calls per folder, which shows on trees of many thousands.
      std::vector<std::string> children;
      for (;;) {
        const ssize_t n = ::getdents64(fd, dirents_.data(), dirents_.size());
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
          const auto* entry = reinterpret_cast<const dirent64*>(dirents_.data() + off);
          off += entry->d_reclen;
          const char* name = entry->d_name;
          if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
          bool is_dir = entry->d_type == DT_DIR;
          if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            is_dir = ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
          }
          if (is_dir) children.push_back(Join(rel, name));
        }
      }
      (void)::close(fd);
      for (auto& child : children) {
        if (AddWatch(child) >= 0) pending.push_back(std::move(child));
      }
    }
  }

  // Unwatches `rel` and everything below it.
  void RemoveTree(const std::string& rel) {
    const auto self = wds_.find(rel);
    if (self != wds_.end()) {
      (void)::inotify_rm_watch(inotify_.get(), self->second);
      dirs_.erase(self->second);
      wds_.erase(self);
    }
    const std::string prefix = rel + "/";
    auto it = wds_.lower_bound(prefix);
    while (it != wds_.end() && it->first.compare(0, prefix.size(), prefix) == 0) {
      (void)::inotify_rm_watch(inotify_.get(), it->second);
      dirs_.erase(it->second);
      it = wds_.erase(it);
    }
  }

  bool RootInPlace() const {
    struct stat st {};
    return ::stat(root_.c_str(), &st) == 0 && st.st_dev == root_dev_ && st.st_ino == root_ino_;
  }

  // Rebuilds the set of watched directories from the tree as it is now.
  bool Resync() {
    const auto old = std::move(dirs_);
    dirs_.clear();
    wds_.clear();
    const int wd = ::inotify_add_watch(inotify_.get(), root_.c_str(), kRootMask);
    if (wd != root_wd_) return false;
    Remember(root_wd_, "");
    try {
      AddSubdirectories("");
    } catch (const WatchLimitReached&) {
    }
    for (const auto& [old_wd, rel] : old) {
      if (!dirs_.contains(old_wd)) (void)::inotify_rm_watch(inotify_.get(), old_wd);
    }
    return true;
  }

  std::string root_;
  dev_t root_dev_ = 0;
  ino_t root_ino_ = 0;
  UniqueFd inotify_;
  UniqueFd cancel_;
  int root_wd_ = -1;
  bool ended_ = false;
  bool lost_ = false;                          // a new folder was not found by its path
  std::unordered_map<int, std::string> dirs_;  // watch -> path below the root ("" = root)
  std::map<std::string, int> wds_;             // path below the root -> watch
  std::vector<char> dirents_ = std::vector<char>(32 * 1024);
};

class InotifyFolderWatcher : public FolderWatcher {
 public:
  bool IsDirectory(const std::string& path) override {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  std::unique_ptr<DirectoryWatch> Watch(const std::string& path) override {
    return std::make_unique<InotifyWatch>(path);
  }
};

}  // namespace

std::unique_ptr<FolderWatcher> MakeSystemFolderWatcher() {
  return std::make_unique<InotifyFolderWatcher>();
}

}  // namespace cvb
