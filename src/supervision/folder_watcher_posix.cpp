// Folder change notifications on Linux: inotify, one watch per directory of
// the tree.  inotify is not recursive, so the tree is walked at the start and
// every directory that appears later (created or moved in) is walked and
// watched as it is reported; directories that leave the tree are unwatched.
//
// The tree is walked one name at a time from the watched folder's descriptor
// (openat with O_NOFOLLOW | O_DIRECTORY), and each watch is added through the
// descriptor just opened (/proc/self/fd/N), never by a path that the system
// would resolve again: a symbolic link anywhere below the watched folder is
// never followed, whatever is renamed or replaced meanwhile.  Folders of
// another file system (mount points) are not entered.  inotify gives a
// directory the same watch however it is reached: a watch that comes back for
// a directory already watched under another path is an alias (a bind mount,
// or a rename not yet reported), and the first path is kept.  The watches of
// all the watches of one watcher come out of one budget; a tree beyond it is
// watched as far as it fits, and the administrator is told once.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/unique_fd_posix.h"
#include "supervision/folder_watcher.h"

namespace cvb {
namespace {

// The kinds of change that count: names created, deleted or moved in or out,
// and a file's content (size and last-write time).  Attribute changes
// (IN_ATTRIB) and reads (IN_ACCESS, IN_OPEN, IN_CLOSE_NOWRITE) do not.
constexpr std::uint32_t kChangeMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE;
// Every watch, the watched folder's and its subfolders', has the same mask, so
// that adding a watch for a directory already watched (an alias) never changes
// what that watch reports.  The folder's own removal or renaming ends the
// watch; for subfolders those events change nothing.  No events for files that
// were unlinked while still open.  (No IN_DONT_FOLLOW: the path added is the
// /proc link of a descriptor, which must be followed.)
constexpr std::uint32_t kWatchMask =
    kChangeMask | IN_ONLYDIR | IN_EXCL_UNLINK | IN_DELETE_SELF | IN_MOVE_SELF;

// Reads per WaitForChange once a change has been seen: bounds the time spent
// draining while something keeps writing, so the change is handed on.
constexpr int kMaxDrainReads = 64;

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

std::string SystemWatchLimitText() {
  return "the user's inotify watch limit (fs.inotify.max_user_watches" + WatchLimitText() +
         ") is reached";
}

[[noreturn]] void RaiseWatchFailure(const std::string& root, int err) {
  std::string reason;
  if (err == ENOSPC) {
    reason = SystemWatchLimitText();
  } else if (err == EMFILE) {
    reason = "the user has too many inotify instances (fs.inotify.max_user_instances" +
             InstanceLimitText() + ")";
  } else {
    reason = std::strerror(err);
  }
  throw std::runtime_error("Cannot watch the folder \"" + root + "\": " + reason);
}

std::string Join(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

// The path by which inotify reaches the directory open at `fd`.
std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The watches all watches of one watcher may hold together.
class WatchBudget {
 public:
  explicit WatchBudget(std::size_t max) : max_(max) {}
  std::size_t max() const { return max_; }
  bool Take() {
    std::size_t used = used_.load();
    do {
      if (used >= max_) return false;
    } while (!used_.compare_exchange_weak(used, used + 1));
    return true;
  }
  void Give(std::size_t n = 1) { used_.fetch_sub(n); }

 private:
  const std::size_t max_;
  std::atomic<std::size_t> used_{0};
};

// Raised inside a walk when no further watch can be had: `err` is 0 for the
// watcher's own budget, else the system's error (ENOSPC, ENOMEM).
struct WatchLimitReached {
  int err;
};

class InotifyWatch : public DirectoryWatch {
 public:
  InotifyWatch(const std::string& root, std::shared_ptr<WatchBudget> budget,
               std::function<void(const std::string&)> report)
      : root_(root), budget_(std::move(budget)), report_(std::move(report)) {
    inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_) RaiseWatchFailure(root_, errno);
    cancel_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!cancel_) RaiseWatchFailure(root_, errno);
    // The watched folder's own path may pass through links: it is the
    // administrator's setting.  Below it, nothing is followed.
    UniqueFd top(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) RaiseWatchFailure(root_, errno);
    struct stat st {};
    if (::fstat(top.get(), &st) != 0) RaiseWatchFailure(root_, errno);
    root_dev_ = st.st_dev;
    root_ino_ = st.st_ino;
    try {
      if (AddWatch(top.get(), "") != Added::kNew) RaiseWatchFailure(root_, errno);
    } catch (const WatchLimitReached& full) {
      if (full.err != 0) RaiseWatchFailure(root_, full.err);
      throw std::runtime_error("Cannot watch the folder \"" + root_ + "\": " + BudgetText());
    }
    root_wd_ = wds_.at("");
    // The walk holds descriptors of one branch at a time and closes them all
    // before the watch runs: an open directory would hold back the notice of
    // the watched folder's own removal.
    try {
      WalkBelow(std::move(top), "");
    } catch (const WatchLimitReached& full) {
      ReportFull(full);
    }
  }

  ~InotifyWatch() override { budget_->Give(dirs_.size()); }
  InotifyWatch(const InotifyWatch&) = delete;
  InotifyWatch& operator=(const InotifyWatch&) = delete;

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
  // What AddWatch did with a directory.
  enum class Added {
    kNew,    // watched now
    kKnown,  // already watched under this very path
    kNot,    // an alias of a directory watched under another path, or gone
  };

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
      } catch (const WatchLimitReached& full) {
        ReportFull(full);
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

  // Tells the administrator, once for this watch, that folders are left
  // unwatched for want of watches.
  void ReportFull(const WatchLimitReached& full) {
    if (reported_ || !report_) return;
    reported_ = true;
    std::string reason;
    if (full.err == 0) {
      reason = BudgetText();
    } else if (full.err == ENOSPC) {
      reason = SystemWatchLimitText();
    } else {
      reason = std::strerror(full.err);
    }
    try {
      report_("The folder \"" + root_ + "\" is watched only in part: " + reason +
              "; changes in the folders left out go unnoticed");
    } catch (...) {
      // The watch goes on whether or not the report could be given.
    }
  }

  std::string BudgetText() const {
    return "the watch budget of " + std::to_string(budget_->max()) +
           " folders (for all watched folders together) is used up";
  }

  // Watches the directory open at `fd` as `rel`.  Raises WatchLimitReached
  // when the budget or the system has no further watch.
  Added AddWatch(int fd, const std::string& rel) {
    if (!budget_->Take()) throw WatchLimitReached{0};
    const int wd = ::inotify_add_watch(inotify_.get(), DescriptorPath(fd).c_str(), kWatchMask);
    if (wd < 0) {
      const int err = errno;
      budget_->Give();
      if (err == ENOSPC || err == ENOMEM) throw WatchLimitReached{err};
      errno = err;
      return Added::kNot;
    }
    const auto known = dirs_.find(wd);
    if (known != dirs_.end()) {
      // No new watch: the same directory, reached again.
      budget_->Give();
      return known->second == rel ? Added::kKnown : Added::kNot;
    }
    dirs_.emplace(wd, rel);
    wds_[rel] = wd;
    return Added::kNew;
  }

  void Forget(int wd) {
    const auto it = dirs_.find(wd);
    if (it == dirs_.end()) return;
    const auto by_path = wds_.find(it->second);
    if (by_path != wds_.end() && by_path->second == wd) wds_.erase(by_path);
    dirs_.erase(it);
    budget_->Give();
  }

  // Opens `name` in the directory open at `parent`: a real directory (no
  // symbolic link) on the watched folder's file system, else nothing.
  UniqueFd OpenChild(int parent, const char* name) const {
    UniqueFd child(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) return child;
    struct stat st {};
    if (::fstat(child.get(), &st) != 0 || st.st_dev != root_dev_) {
      errno = EXDEV;
      return UniqueFd();
    }
    return child;
  }

  // Opens the directory `rel` below the watched folder one name at a time
  // from the folder itself, which must still be the folder the watch began
  // on; nothing (errno ENOENT) when it is not, or when a part is missing.
  UniqueFd OpenBelowRoot(const std::string& rel) const {
    UniqueFd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return dir;
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0 || st.st_dev != root_dev_ || st.st_ino != root_ino_) {
      errno = ENOENT;
      return UniqueFd();
    }
    std::size_t from = 0;
    while (from < rel.size()) {
      const std::size_t slash = std::min(rel.find('/', from), rel.size());
      const std::string name = rel.substr(from, slash - from);
      dir = OpenChild(dir.get(), name.c_str());
      if (!dir) return dir;
      from = slash + 1;
    }
    return dir;
  }

  // Watches `rel` and every directory below it; a directory that vanished,
  // cannot be read, is a link or lies on another file system is skipped.
  void AddTree(const std::string& rel) {
    UniqueFd dir = OpenBelowRoot(rel);
    if (!dir) {
      if (errno == ENOENT) lost_ = true;
      return;
    }
    if (AddWatch(dir.get(), rel) != Added::kNot) WalkBelow(std::move(dir), rel);
  }

  // The names of the subdirectories of the directory open at `fd`.
  std::vector<std::string> Subdirectories(int fd) {
    std::vector<std::string> names;
    // getdents64 straight away: a directory stream would cost three more
    // system calls per folder, which shows on trees of many thousands.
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
        if (is_dir) names.emplace_back(name);
      }
    }
    return names;
  }

  // Walks below `top` (open as `rel`, already watched), depth first, adding a
  // watch on each directory before reading it so that nothing created
  // meanwhile is missed.  Holds the descriptors of one branch.
  void WalkBelow(UniqueFd top, const std::string& rel) {
    struct Level {
      UniqueFd dir;
      std::string rel;
      std::vector<std::string> children;
      std::size_t next = 0;
    };
    std::vector<Level> branch;
    std::vector<std::string> children = Subdirectories(top.get());
    branch.push_back(Level{std::move(top), rel, std::move(children)});
    while (!branch.empty()) {
      Level& level = branch.back();
      if (level.next == level.children.size()) {
        branch.pop_back();
        continue;
      }
      const std::string& name = level.children[level.next++];
      UniqueFd dir = OpenChild(level.dir.get(), name.c_str());
      if (!dir) continue;
      std::string child = Join(level.rel, name);
      if (AddWatch(dir.get(), child) == Added::kNot) continue;
      children = Subdirectories(dir.get());
      branch.push_back(Level{std::move(dir), std::move(child), std::move(children)});
    }
  }

  // Unwatches `rel` and everything below it.
  void RemoveTree(const std::string& rel) {
    const auto self = wds_.find(rel);
    if (self != wds_.end()) {
      Unwatch(self->second);
      wds_.erase(self);
    }
    const std::string prefix = rel + "/";
    auto it = wds_.lower_bound(prefix);
    while (it != wds_.end() && it->first.compare(0, prefix.size(), prefix) == 0) {
      Unwatch(it->second);
      it = wds_.erase(it);
    }
  }

  void Unwatch(int wd) {
    (void)::inotify_rm_watch(inotify_.get(), wd);
    if (dirs_.erase(wd) != 0) budget_->Give();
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
    budget_->Give(old.size());
    UniqueFd top = OpenBelowRoot("");
    if (!top) return false;
    try {
      // The folder keeps its watch: the same one comes back.
      if (AddWatch(top.get(), "") != Added::kNew || wds_.at("") != root_wd_) return false;
      WalkBelow(std::move(top), "");
    } catch (const WatchLimitReached& full) {
      ReportFull(full);
      if (!wds_.contains("")) return false;
    }
    for (const auto& [old_wd, rel] : old) {
      if (!dirs_.contains(old_wd)) (void)::inotify_rm_watch(inotify_.get(), old_wd);
    }
    return true;
  }

  const std::string root_;
  const std::shared_ptr<WatchBudget> budget_;
  const std::function<void(const std::string&)> report_;
  dev_t root_dev_ = 0;
  ino_t root_ino_ = 0;
  UniqueFd inotify_;
  UniqueFd cancel_;
  int root_wd_ = -1;
  bool ended_ = false;
  bool lost_ = false;                          // a new folder was not found by its path
  bool reported_ = false;                      // the want of watches has been reported
  std::unordered_map<int, std::string> dirs_;  // watch -> path below the root ("" = root)
  std::map<std::string, int> wds_;             // path below the root -> watch
  std::vector<char> dirents_ = std::vector<char>(32 * 1024);
};

class InotifyFolderWatcher : public FolderWatcher {
 public:
  InotifyFolderWatcher(std::function<void(const std::string&)> report, std::size_t max_watches)
      : report_(std::move(report)), budget_(std::make_shared<WatchBudget>(max_watches)) {}

  bool IsDirectory(const std::string& path) override {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  std::unique_ptr<DirectoryWatch> Watch(const std::string& path) override {
    return std::make_unique<InotifyWatch>(path, budget_, report_);
  }

 private:
  const std::function<void(const std::string&)> report_;
  // Shared with the watches, which may outlive the watcher on their threads.
  const std::shared_ptr<WatchBudget> budget_;
};

}  // namespace

std::unique_ptr<FolderWatcher> MakeSystemFolderWatcher(
    std::function<void(const std::string&)> report, std::size_t max_watches) {
  return std::make_unique<InotifyFolderWatcher>(std::move(report), max_watches);
}

}  // namespace cvb
