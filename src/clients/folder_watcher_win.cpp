// Folder change notifications on Windows: one overlapped ReadDirectoryChangesW
// on the watched folder's handle, over its whole subtree, with the filter
// file name | folder name | size | last write and nothing else (attributes,
// last access, creation time and security changes do not count).
//
// The read is armed when the watch starts and again right after every
// completion, before WaitForChange returns: the system holds whatever changes
// while no read is pending (the change handler running) and hands it to the
// next read, so nothing is lost.  A completion whose changes came in several
// pieces is drained at once (re-armed reads that complete straight away), so a
// burst gives one WaitForChange, not one per piece.  The notifications' text
// is not looked at: every completion counts, an overflowed buffer (zero bytes,
// or ERROR_NOTIFY_ENUM_DIR) too.
//
// The watch ends quietly (WaitForChange false) when the read fails, which is
// how Windows reports the watched folder's own deletion (ERROR_ACCESS_DENIED),
// and when the folder's path no longer leads to the folder the watch holds:
// a folder renamed or moved away (Explorer's delete moves it to the recycle
// bin) is never reported through the read, so the path is looked at every
// kPathCheckInterval while nothing happens.  Cancel() sets an event that the
// wait also waits for; the pending read is then cancelled (CancelIoEx) and
// waited for, and every handle is closed by its owner.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base/owner_win.h"
#include "base/wide_win.h"
#include "clients/folder_watcher.h"

namespace cvb {

namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
// 64 KiB: the most a read over the network may ask for.
constexpr DWORD kBufferBytes = 64 * 1024;
// Completions drained into one WaitForChange at most while changes keep
// coming, so that the change is handed on.
constexpr int kMaxDrainReads = 64;
// How often an otherwise quiet watch looks whether its folder is still there.
constexpr DWORD kPathCheckInterval = 1000;

[[noreturn]] void RaiseWatchFailure(const std::string& path, DWORD error) {
  throw std::runtime_error("Cannot watch the folder \"" + path + "\": " + WindowsErrorText(error));
}

// The identity of an open file: its volume and its index on the volume.
struct FileIdentity {
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;
  bool operator==(const FileIdentity&) const = default;
};

bool IdentityOf(HANDLE file, FileIdentity& id) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return false;
  id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

HANDLE OpenFolder(const std::wstring& path, DWORD access, DWORD flags) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

class ChangeWatch : public DirectoryWatch {
 public:
  explicit ChangeWatch(const std::string& path) : path_(Widen(path)), buffer_(kBufferBytes / 8) {
    folder_.reset(OpenFolder(path_, FILE_LIST_DIRECTORY, FILE_FLAG_OVERLAPPED));
    if (!folder_) RaiseWatchFailure(path, GetLastError());
    if (!IdentityOf(folder_.get(), identity_)) RaiseWatchFailure(path, GetLastError());
    io_event_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!io_event_) RaiseWatchFailure(path, GetLastError());
    cancel_event_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!cancel_event_) RaiseWatchFailure(path, GetLastError());
    if (!Arm()) RaiseWatchFailure(path, GetLastError());
  }

  ~ChangeWatch() override { Disarm(); }

  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  bool WaitForChange() override {
    if (ended_) return false;
    const HANDLE events[2] = {io_event_.get(), cancel_event_.get()};
    for (;;) {
      const DWORD woken = WaitForMultipleObjects(2, events, FALSE, kPathCheckInterval);
      if (woken == WAIT_OBJECT_0) break;
      if (woken == WAIT_TIMEOUT && FolderInPlace()) continue;
      // Cancelled, the folder gone, or the wait failed.
      return End();
    }
    if (!Complete()) return End();
    // A change counts; whatever the system already holds belongs to it.
    for (int reads = 0; reads < kMaxDrainReads; ++reads) {
      if (!Arm()) {
        // The next wait reports the end; this change is still handed on.
        ended_ = true;
        return true;
      }
      if (WaitForSingleObject(io_event_.get(), 0) != WAIT_OBJECT_0) break;
      if (!Complete()) {
        ended_ = true;
        return true;
      }
    }
    return true;
  }

  void Cancel() override { (void)SetEvent(cancel_event_.get()); }

 private:
  // Issues the next read; false when the system refuses it.
  bool Arm() {
    (void)ResetEvent(io_event_.get());
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = io_event_.get();
    armed_ = ReadDirectoryChangesW(folder_.get(), buffer_.data(), kBufferBytes, TRUE, kFilter,
                                   nullptr, &overlapped_, nullptr) != FALSE;
    return armed_;
  }

  // Takes the result of the read that completed; false when it failed (the
  // folder was deleted, or the handle can no longer be read).  An overflow
  // is a change like any other.
  bool Complete() {
    DWORD bytes = 0;
    const BOOL ok = GetOverlappedResult(folder_.get(), &overlapped_, &bytes, FALSE);
    armed_ = false;
    return ok || GetLastError() == ERROR_NOTIFY_ENUM_DIR;
  }

  // Cancels a pending read and waits until the system is done with the
  // buffer and the OVERLAPPED.
  void Disarm() {
    if (!armed_) return;
    (void)CancelIoEx(folder_.get(), &overlapped_);
    DWORD bytes = 0;
    (void)GetOverlappedResult(folder_.get(), &overlapped_, &bytes, TRUE);
    armed_ = false;
  }

  bool End() {
    Disarm();
    ended_ = true;
    return false;
  }

  // Whether the watched path still leads to the folder this watch holds.  Only
  // a path that names nothing, or another file, ends the watch: any other
  // failure to look (a network hiccup) leaves it running.
  bool FolderInPlace() const {
    UniqueHandle now(OpenFolder(path_, 0, 0));
    if (!now) {
      const DWORD error = GetLastError();
      return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
    }
    FileIdentity id;
    return !IdentityOf(now.get(), id) || id == identity_;
  }

  const std::wstring path_;
  // The notifications land here; DWORD-aligned, as the system requires.
  std::vector<std::uint64_t> buffer_;
  UniqueHandle folder_;
  UniqueHandle io_event_;
  UniqueHandle cancel_event_;
  OVERLAPPED overlapped_{};
  FileIdentity identity_;
  bool armed_ = false;
  bool ended_ = false;
};

class ChangeFolderWatcher : public FolderWatcher {
 public:
  bool IsDirectory(const std::string& path) override {
    if (path.empty()) return false;
    const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }
  std::unique_ptr<DirectoryWatch> Watch(const std::string& path) override {
    return std::make_unique<ChangeWatch>(path);
  }
};

}  // namespace

// Windows has no watch budget: ReadDirectoryChangesW watches a whole tree
// through one handle, so `report` and `max_watches` are not needed.
std::unique_ptr<FolderWatcher> MakeSystemFolderWatcher(std::function<void(const std::string&)>,
                                                       std::size_t) {
  return std::make_unique<ChangeFolderWatcher>();
}

}  // namespace cvb
