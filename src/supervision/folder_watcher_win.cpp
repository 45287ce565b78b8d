// Windows: folder change notifications (ReadDirectoryChangesW) are not part
// of this build yet.  Starting a watch fails with a clear message, as a
// watch the system refuses does.
#include <windows.h>

#include <stdexcept>

#include "base/wide_win.h"
#include "supervision/folder_watcher.h"

namespace cvb {

namespace {
class UnavailableFolderWatcher : public FolderWatcher {
 public:
  bool IsDirectory(const std::string& path) override {
    const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }
  std::unique_ptr<DirectoryWatch> Watch(const std::string& path) override {
    throw std::runtime_error("Cannot watch \"" + path +
                             "\": folder change notifications are not available on this build yet");
  }
};
}  // namespace

std::unique_ptr<FolderWatcher> MakeSystemFolderWatcher() {
  return std::make_unique<UnavailableFolderWatcher>();
}

}  // namespace cvb
