#pragma once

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
};

// The platform's change notifications.
class FolderWatcher {
 public:
  virtual ~FolderWatcher() = default;
  virtual bool IsDirectory(const std::string& path) = 0;
  // Starts a watch; raises std::runtime_error with a clear message when the
  // system refuses it (including a tree larger than the user's watch limit).
  virtual std::unique_ptr<DirectoryWatch> Watch(const std::string& path) = 0;
};

// The platform's change notifications (folder_watcher_posix.cpp on Linux).
std::unique_ptr<FolderWatcher> MakeSystemFolderWatcher();

}  // namespace cvb
