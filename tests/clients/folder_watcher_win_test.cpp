// The Windows folder watcher on real folders under Wine: the contract of
// folder_watcher_contract.h, and what is particular to ReadDirectoryChangesW.
// Every tree and file is made from inside Wine (this test runs there):
// changes made from Linux reach Wine late or not at all.  Wine watches a
// subfolder that existed before the watch only once a Wine process has opened
// it after the watch began (Windows watches it at once), so each watch here
// lists the tree once after it has started.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/owner_win.h"
#include "clients/folder_watcher.h"
#include "clients/folder_watcher_contract.h"
#include "win/standin.h"
#include "win/win_fixture.h"

namespace cvb::test {
namespace {

namespace fs = std::filesystem;

void MakeFolder(const fs::path& path) {
  if (!CreateDirectoryW(path.wstring().c_str(), nullptr)) {
    throw std::runtime_error("CreateDirectoryW " + path.string());
  }
}

void WriteText(const fs::path& path, const std::string& text, DWORD disposition = CREATE_ALWAYS) {
  UniqueHandle file{CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (!file) throw std::runtime_error("CreateFileW " + path.string());
  if (disposition == OPEN_EXISTING) SetFilePointer(file.get(), 0, nullptr, FILE_END);
  DWORD written = 0;
  if (!text.empty())
    ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void Truncate(const fs::path& path) {
  UniqueHandle file{CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (!file) throw std::runtime_error("CreateFileW " + path.string());
  const bool truncated = SetEndOfFile(file.get());
  file.reset();
  if (!truncated) throw std::runtime_error("SetEndOfFile " + path.string());
}

// Lists every folder of the tree (no change that counts).
void ListTree(const fs::path& folder) {
  WIN32_FIND_DATAW entry;
  UniqueFind find{FindFirstFileW((folder / "*").wstring().c_str(), &entry)};
  if (!find) return;
  std::vector<fs::path> folders;
  do {
    const std::wstring name = entry.cFileName;
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && name != L"." && name != L"..") {
      folders.push_back(folder / name);
    }
  } while (FindNextFileW(find.get(), &entry));
  find.reset();
  for (const fs::path& sub : folders) ListTree(sub);
}

// Files changed as a Windows program changes them.
const WatcherPlatform kWinWatcher{
    .name = "ReadDirectoryChangesW",
    .make_watcher = [] { return MakeSystemFolderWatcher(); },
    .temp_parent = [] { return fs::path("C:\\"); },
    .make_folder = MakeFolder,
    .write_file = [](const fs::path& p, const std::string& text) { WriteText(p, text); },
    .append_to_file = [](const fs::path& p,
                         const std::string& text) { WriteText(p, text, OPEN_EXISTING); },
    .truncate_file = Truncate,
    .delete_file = [](const fs::path& p) { DeleteFileW(p.wstring().c_str()); },
    .delete_folder = [](const fs::path& p) { RemoveDirectoryW(p.wstring().c_str()); },
    .rename =
        [](const fs::path& from, const fs::path& to) {
          if (!MoveFileW(from.wstring().c_str(), to.wstring().c_str())) {
            throw std::runtime_error("MoveFileW " + from.string());
          }
        },
    .after_watch = ListTree,
    .burst = 200,
    .wait_limit = std::chrono::seconds(20),
};

CVB_FOLDER_WATCHER_CONTRACT(Win, kWinWatcher);

class FolderWatcherWin : public FolderWatcherFixture {
 protected:
  FolderWatcherWin() : FolderWatcherFixture(kWinWatcher) {}
};

TEST_F(FolderWatcherWin, AttributesLastAccessAndCreationTimeDoNotCount) {
  auto watch = Watch();
  const std::wstring file = (deep_ / "old.txt").wstring();
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL));
  UniqueHandle owned{CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES | GENERIC_READ,
                                 FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)};
  ASSERT_TRUE(owned.valid());
  const HANDLE h = owned.get();
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  EXPECT_TRUE(SetFileTime(h, nullptr, &now, nullptr));  // last access
  EXPECT_TRUE(SetFileTime(h, &now, nullptr, nullptr));  // creation
  char buffer[8];
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &read, nullptr));
  owned.reset();
  EXPECT_FALSE(ChangeQueued(*watch));
}

class MonitorWin : public MonitorFixture {
 protected:
  MonitorWin() : MonitorFixture(kWinWatcher) {}
};

// A stop while a read is pending ends the thread and leaves no handle.  The
// first round takes the handles that stay (the loop's own, made on first
// use); a later round must give back all it took.  Wine may make one more
// handle of its own on a later first use in a fresh prefix, so up to three
// rounds are given; a real leak leaks in every one of them.
TEST_F(MonitorWin, StopWhileAReadIsPendingLeavesNoHandle) {
  bool given_back = false;
  std::size_t before = 0;
  for (int round = 1; round <= 4 && !given_back; ++round) {
    before = test::HandleCount();
    StartMonitor();
    WriteText(root_ / ("one" + std::to_string(round)), "x");
    ASSERT_TRUE(WaitCalls(round));
    monitor_->SetActive(false);
    monitor_.reset();  // waits for the watch thread to let go
    // A thread's own handle goes as the thread ends, just after it let go.
    if (round > 1) {
      given_back =
          test::WaitFor([&] { return test::HandleCount() == before; }, std::chrono::seconds(20));
    }
  }
  EXPECT_TRUE(given_back) << test::HandleCount() << " handles, " << before << " before";
}

}  // namespace
}  // namespace cvb::test
