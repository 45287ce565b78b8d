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
// or a rename not yet reported), and the first path is kept.
//
// What a watch holds for each directory is bounded whatever the tree: its
// parent's watch and its own name, never its whole path, and only directories
// at most kMaxDepth levels below the watched folder whose path below it has at
// most kMaxPathBytes bytes are watched.  Each watched folder has its own
// budget of watches, so a tree that fills its own leaves the other folder
// watched.  A tree beyond either bound is watched as far as it fits, and the
// administrator is told once per watch and bound.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

#include "base/owner_posix.h"
#include "clients/folder_watcher.h"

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

// The path by which inotify reaches the directory open at `fd`.
std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// How deep, and how long a path below the watched folder, a watched
// directory may be.  An update repository's tree is a few levels deep; the
// bounds keep a chain of folders made to exhaust memory (or descriptors, one
// per level while a branch is walked) from costing more than a few pages.
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxPathBytes = 4096;

// The watches one watch may hold.
class WatchBudget {
 public:
  explicit WatchBudget(std::size_t max) : max_(max) {}
  std::size_t max() const { return max_; }
  bool Take() {
    if (used_ >= max_) return false;
    ++used_;
    return true;
  }
  void Give(std::size_t n = 1) { used_ -= n; }

 private:
  const std::size_t max_;
  std::size_t used_ = 0;
};

// Raised inside a walk when no further watch can be had: `err` is 0 for the
// watcher's own budget, else the system's error (ENOSPC, ENOMEM).
struct WatchLimitReached {
  int err;
};

class InotifyWatch : public DirectoryWatch {
 public:
  InotifyWatch(const std::string& root, std::size_t max_watches,
               std::function<void(const std::string&)> report)
      : root_(root), budget_(max_watches), report_(std::move(report)) {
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
      if (AddWatch(top.get(), kNoWatch, "") != Added::kNew) RaiseWatchFailure(root_, errno);
    } catch (const WatchLimitReached& full) {
      if (full.err != 0) RaiseWatchFailure(root_, full.err);
      throw std::runtime_error("Cannot watch the folder \"" + root_ + "\": " + BudgetText());
    }
    root_wd_ = added_wd_;
    // The walk holds descriptors of one branch at a time and closes them all
    // before the watch runs: an open directory would hold back the notice of
    // the watched folder's own removal.
    try {
      WalkBelow(std::move(top), root_wd_);
    } catch (const WatchLimitReached& full) {
      ReportFull(full);
    }
  }

  ~InotifyWatch() override = default;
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

  std::size_t WatchCount() const override { return watch_count_.load(std::memory_order_relaxed); }

 private:
  // What AddWatch did with a directory.
  enum class Added {
    kNew,    // watched now
    kKnown,  // already watched under this very parent and name
    kNot,    // an alias of a directory watched elsewhere, or gone
  };

  // The parent of the watched folder's own watch.
  static constexpr int kNoWatch = -1;

  // A watched directory's place in the tree: (parent's watch, name) -> watch.
  // Ordered so that the children of one watch lie side by side.
  using Children = std::map<std::pair<int, std::string>, int>;

  // What is kept for one watched directory: where it hangs in the tree (its
  // entry in children_ holds its parent and name) and how deep and long its
  // path below the watched folder is.
  struct Node {
    Children::iterator place;
    int depth = 0;
    std::size_t bytes = 0;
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
    if (!dirs_.contains(ev.wd)) return true;  // a directory already unwatched
    const std::string name = ev.name;
    if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
      // Watch it first, then walk it: whatever it already holds, or gets
      // before its watch was added, is covered by this very change.
      try {
        AddTree(ev.wd, name);
      } catch (const WatchLimitReached& full) {
        ReportFull(full);
      }
      // A new folder that cannot be found by its path: when a folder above
      // the watched one was renamed, the watched folder's path has gone, as if
      // it had been renamed itself.
      if (lost_ && !RootInPlace()) return false;
      lost_ = false;
    } else if ((ev.mask & (IN_MOVED_FROM | IN_DELETE)) != 0) {
      const auto child = children_.find({ev.wd, name});
      if (child != children_.end()) RemoveTree(child->second);
    }
    return true;
  }

  // Tells the administrator, once for this watch, that folders are left
  // unwatched for want of watches.
  void ReportFull(const WatchLimitReached& full) {
    if (reported_full_) return;
    reported_full_ = true;
    std::string reason;
    if (full.err == 0) {
      reason = BudgetText();
    } else if (full.err == ENOSPC) {
      reason = SystemWatchLimitText();
    } else {
      reason = std::strerror(full.err);
    }
    Report(reason);
  }

  // Tells the administrator, once for this watch, that folders are left
  // unwatched for their depth or the length of their path.
  void ReportTooDeep() {
    if (reported_deep_) return;
    reported_deep_ = true;
    Report("folders more than " + std::to_string(kMaxDepth) +
           " levels below it, or whose path below it is longer than " +
           std::to_string(kMaxPathBytes) + " bytes, are not watched");
  }

  void Report(const std::string& reason) const {
    if (!report_) return;
    try {
      report_("The folder \"" + root_ + "\" is watched only in part: " + reason +
              "; changes in the folders left out go unnoticed");
    } catch (...) {
      // The watch goes on whether or not the report could be given.
    }
  }

  std::string BudgetText() const {
    return "its watch budget of " + std::to_string(budget_.max()) + " folders is used up";
  }

  // Whether a directory `name` below the watched directory `parent` lies
  // within the bounds of depth and path length; reports once when not.
  bool WithinBounds(int parent, const std::string& name) {
    const Node& up = dirs_.at(parent);
    const std::size_t bytes = up.bytes + (up.bytes == 0 ? 0 : 1) + name.size();
    if (up.depth + 1 <= kMaxDepth && bytes <= kMaxPathBytes) return true;
    ReportTooDeep();
    return false;
  }

  // Watches the directory open at `fd` as `name` below the watched directory
  // `parent` (kNoWatch: the watched folder itself); a new watch is left in
  // added_wd_.  Raises WatchLimitReached when the budget or the system has no
  // further watch.
  Added AddWatch(int fd, int parent, const std::string& name) {
    if (!budget_.Take()) throw WatchLimitReached{0};
    const int wd = ::inotify_add_watch(inotify_.get(), DescriptorPath(fd).c_str(), kWatchMask);
    if (wd < 0) {
      const int err = errno;
      budget_.Give();
      if (err == ENOSPC || err == ENOMEM) throw WatchLimitReached{err};
      errno = err;
      return Added::kNot;
    }
    const auto known = dirs_.find(wd);
    if (known != dirs_.end()) {
      // No new watch: the same directory, reached again.
      budget_.Give();
      const auto& [known_parent, known_name] = known->second.place->first;
      return known_parent == parent && known_name == name ? Added::kKnown : Added::kNot;
    }
    // A directory of the same name already watched there has been replaced
    // (removed or moved away, its event still queued): its watches go.
    const auto stale = children_.find({parent, name});
    if (stale != children_.end()) RemoveTree(stale->second);
    Node node;
    node.place = children_.emplace(std::make_pair(parent, name), wd).first;
    if (parent != kNoWatch) {
      const Node& up = dirs_.at(parent);
      node.depth = up.depth + 1;
      node.bytes = up.bytes + (up.bytes == 0 ? 0 : 1) + name.size();
    }
    dirs_.emplace(wd, node);
    watch_count_.store(dirs_.size(), std::memory_order_relaxed);
    added_wd_ = wd;
    return Added::kNew;
  }

  // Drops what is kept for the watch `wd`, which the system has ended.
  void Forget(int wd) {
    const auto it = dirs_.find(wd);
    if (it == dirs_.end()) return;
    children_.erase(it->second.place);
    dirs_.erase(it);
    watch_count_.store(dirs_.size(), std::memory_order_relaxed);
    budget_.Give();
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

  // The names from the watched folder down to the watched directory `wd`;
  // false when it no longer hangs from the watched folder.
  bool NamesOf(int wd, std::vector<const std::string*>& names) const {
    names.clear();
    while (wd != root_wd_) {
      const auto it = dirs_.find(wd);
      if (it == dirs_.end() || names.size() > static_cast<std::size_t>(kMaxDepth)) return false;
      names.push_back(&it->second.place->first.second);
      wd = it->second.place->first.first;
    }
    std::reverse(names.begin(), names.end());
    return true;
  }

  // Opens the directory `name` below the watched directory `parent` one name
  // at a time from the watched folder itself, which must still be the folder
  // the watch began on; nothing (errno ENOENT) when it is not, or when a part
  // is missing.
  UniqueFd OpenBelowRoot(int parent, const std::string& name) const {
    std::vector<const std::string*> names;
    if (!NamesOf(parent, names)) {
      errno = ENOENT;
      return UniqueFd();
    }
    UniqueFd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return dir;
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0 || st.st_dev != root_dev_ || st.st_ino != root_ino_) {
      errno = ENOENT;
      return UniqueFd();
    }
    for (const std::string* part : names) {
      dir = OpenChild(dir.get(), part->c_str());
      if (!dir) return dir;
    }
    return OpenChild(dir.get(), name.c_str());
  }

  // Watches `name` below the watched directory `parent` and every directory
  // below it; a directory that vanished, cannot be read, is a link, lies on
  // another file system or beyond the bounds is skipped.
  void AddTree(int parent, const std::string& name) {
    if (!WithinBounds(parent, name)) return;
    UniqueFd dir = OpenBelowRoot(parent, name);
    if (!dir) {
      if (errno == ENOENT) lost_ = true;
      return;
    }
    switch (AddWatch(dir.get(), parent, name)) {
      case Added::kNew:
        WalkBelow(std::move(dir), added_wd_);
        break;
      case Added::kKnown:
        WalkBelow(std::move(dir), children_.at({parent, name}));
        break;
      case Added::kNot:
        break;
    }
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

  // Walks below `top` (open as the watched directory `wd`), depth first,
  // adding a watch on each directory before reading it so that nothing
  // created meanwhile is missed.  Holds the descriptors of one branch, at most
  // kMaxDepth.
  void WalkBelow(UniqueFd top, int wd) {
    struct Level {
      UniqueFd dir;
      int wd;
      std::vector<std::string> children;
      std::size_t next = 0;
    };
    std::vector<Level> branch;
    std::vector<std::string> children = Subdirectories(top.get());
    branch.push_back(Level{std::move(top), wd, std::move(children)});
    while (!branch.empty()) {
      Level& level = branch.back();
      if (level.next == level.children.size()) {
        branch.pop_back();
        continue;
      }
      const std::string& name = level.children[level.next++];
      if (!WithinBounds(level.wd, name)) continue;
      UniqueFd dir = OpenChild(level.dir.get(), name.c_str());
      if (!dir) continue;
      const int parent = level.wd;
      if (AddWatch(dir.get(), parent, name) == Added::kNot) continue;
      const int child = children_.at({parent, name});
      children = Subdirectories(dir.get());
      branch.push_back(Level{std::move(dir), child, std::move(children)});
    }
  }

  // Unwatches the watched directory `wd` and everything below it.
  void RemoveTree(int wd) {
    std::vector<int> pending{wd};
    while (!pending.empty()) {
      const int next = pending.back();
      pending.pop_back();
      for (auto it = children_.lower_bound({next, std::string()});
           it != children_.end() && it->first.first == next; ++it) {
        pending.push_back(it->second);
      }
      Unwatch(next);
    }
  }

  void Unwatch(int wd) {
    (void)::inotify_rm_watch(inotify_.get(), wd);
    const auto it = dirs_.find(wd);
    if (it == dirs_.end()) return;
    children_.erase(it->second.place);
    dirs_.erase(it);
    watch_count_.store(dirs_.size(), std::memory_order_relaxed);
    budget_.Give();
  }

  bool RootInPlace() const {
    struct stat st {};
    return ::stat(root_.c_str(), &st) == 0 && st.st_dev == root_dev_ && st.st_ino == root_ino_;
  }

  // Rebuilds the set of watched directories from the tree as it is now.
  bool Resync() {
    std::vector<int> old;
    old.reserve(dirs_.size());
    for (const auto& [wd, node] : dirs_) old.push_back(wd);
    budget_.Give(dirs_.size());
    dirs_.clear();
    watch_count_.store(0, std::memory_order_relaxed);
    children_.clear();
    UniqueFd top(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return false;
    struct stat st {};
    if (::fstat(top.get(), &st) != 0 || st.st_dev != root_dev_ || st.st_ino != root_ino_) {
      return false;
    }
    try {
      // The folder keeps its watch: the same one comes back.
      if (AddWatch(top.get(), kNoWatch, "") != Added::kNew || added_wd_ != root_wd_) return false;
      WalkBelow(std::move(top), root_wd_);
    } catch (const WatchLimitReached& full) {
      ReportFull(full);
      if (!dirs_.contains(root_wd_)) return false;
    }
    for (const int old_wd : old) {
      if (!dirs_.contains(old_wd)) (void)::inotify_rm_watch(inotify_.get(), old_wd);
    }
    return true;
  }

  const std::string root_;
  WatchBudget budget_;
  const std::function<void(const std::string&)> report_;
  dev_t root_dev_ = 0;
  ino_t root_ino_ = 0;
  UniqueFd inotify_;
  UniqueFd cancel_;
  int root_wd_ = kNoWatch;
  int added_wd_ = kNoWatch;  // the watch AddWatch added last
  bool ended_ = false;
  bool lost_ = false;                        // a new folder was not found by its path
  bool reported_full_ = false;               // the want of watches has been reported
  bool reported_deep_ = false;               // folders beyond the bounds have been reported
  std::unordered_map<int, Node> dirs_;       // watch -> its place in the tree
  std::atomic<std::size_t> watch_count_{0};  // dirs_.size(), for other threads
  Children children_;                        // (parent's watch, name) -> watch
  std::vector<char> dirents_ = std::vector<char>(32 * 1024);
};

class InotifyFolderWatcher : public FolderWatcher {
 public:
  InotifyFolderWatcher(std::function<void(const std::string&)> report, std::size_t max_watches)
      : report_(std::move(report)), max_watches_(max_watches) {}

  bool IsDirectory(const std::string& path) override {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  std::unique_ptr<DirectoryWatch> Watch(const std::string& path) override {
    return std::make_unique<InotifyWatch>(path, max_watches_, report_);
  }

 private:
  const std::function<void(const std::string&)> report_;
  // The budget of each watch.
  const std::size_t max_watches_;
};

}  // namespace

std::unique_ptr<FolderWatcher> MakeSystemFolderWatcher(
    std::function<void(const std::string&)> report, std::size_t max_watches) {
  return std::make_unique<InotifyFolderWatcher>(std::move(report), max_watches);
}

}  // namespace cvb
