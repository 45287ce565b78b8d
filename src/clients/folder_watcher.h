#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace cvb {

// One running watch on a folder and its whole subtree.
class DirectoryWatch {
 public:
  virtual ~DirectoryWatch() = default;
  // Blocks until at least one change that counts (file or folder created,
  // deleted or renamed; a file's size or last-write time) has happened since
  // the previous return, then returns true.  Returns false once the watch has
  // ended: the folder was removed or renamed, waiting failed, or Cancel().
  virtual bool WaitForChange() = 0;
  // Ends the watch; a WaitForChange() in progress returns false.  Any thread.
  virtual void Cancel() = 0;
  // How many system watches the watch holds now (Linux: one per folder of
  // the tree; a watch of a whole tree at once: 1).  Any thread.
  virtual std::size_t WatchCount() const { return 1; }
};

// The platform's change notifications.
class FolderWatcher {
 public:
  virtual ~FolderWatcher() = default;
  virtual bool IsDirectory(const std::string& path) = 0;
  // Starts a watch; raises std::runtime_error with a clear message when the
  // system refuses to watch the folder itself.  A tree larger than the watch
  // budget is watched as far as the budget goes (see MakeSystemFolderWatcher).
  virtual std::unique_ptr<DirectoryWatch> Watch(const std::string& path) = 0;
};

// Watches that each watch of a system folder watcher may hold: each watched
// folder has a share of its own (8192 for the service's two folders), so that
// a tree that fills its share leaves the other folder watched.  The system's
// budget (inotify's per-user limit) is shared with every other process of the
// same user, root's included: a tree that holds more folders than this is
// watched as far as it fits.
inline constexpr std::size_t kDefaultMaxWatches = 4096;

// The platform's folder change notifications.  Only real folders of the
// watched folder's own file system are watched: symbolic links are never
// followed and mount points are not entered.  When a watch cannot add a
// folder for want of watches (its budget, or the system's), or because the
// folder lies too deep below the watched one, `report` hears of it once for
// that watch, and the watch goes on over what fits.
std::unique_ptr<FolderWatcher> MakeSystemFolderWatcher(
    std::function<void(const std::string&)> report = {},
    std::size_t max_watches = kDefaultMaxWatches);

}  // namespace cvb
