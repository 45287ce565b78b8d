// The Windows folder watcher on real folders under Wine.  Every tree and file
// is made from inside Wine (this test runs there): changes made from Linux
// reach Wine late or not at all.  Wine watches a subfolder that existed before
// the watch only once a Wine process has opened it after the watch began
// (Windows watches it at once), so each watch here lists the tree once after
// it has started.  Waits are bounded so that a broken watcher fails instead of
// hanging.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/main_loop.h"
#include "base/real_clock.h"
#include "base/wall_clock.h"
#include "supervision/folder_monitor.h"
#include "supervision/folder_watcher.h"
#include "win/standin.h"
#include "win/win_fixture.h"

namespace cvb {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void MakeFolder(const fs::path& path) {
  if (!CreateDirectoryW(path.wstring().c_str(), nullptr)) {
    throw std::runtime_error("CreateDirectoryW " + path.string());
  }
}

void WriteText(const fs::path& path, const std::string& text, DWORD disposition = CREATE_ALWAYS) {
  HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, disposition,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateFileW " + path.string());
  if (disposition == OPEN_EXISTING) SetFilePointer(file, 0, nullptr, FILE_END);
  DWORD written = 0;
  if (!text.empty())
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

// Calls WaitForChange(), cancelling the watch if it has not returned within
// `limit` (then `*cancelled` is set).
bool WaitBounded(DirectoryWatch& watch, bool* cancelled = nullptr,
                 std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread guard([&] {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, limit, [&] { return done; })) {
      if (cancelled != nullptr) *cancelled = true;
      watch.Cancel();
    }
  });
  const bool changed = watch.WaitForChange();
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_all();
  guard.join();
  return changed;
}

// Whether a change is held now, without blocking: the watch is cancelled, so
// it reports what it holds and then ends.
bool ChangeQueued(DirectoryWatch& watch) {
  watch.Cancel();
  return watch.WaitForChange();
}

class FolderWatcherWin : public ::testing::Test {
 protected:
  std::unique_ptr<FolderWatcher> watcher_ = MakeSystemFolderWatcher();
  TempDir tmp_{"cvb-watch", "C:\\"};
  fs::path root_ = tmp_.path() / "root";
  fs::path deep_ = root_ / "a" / "b" / "c" / "d" / "e";  // depth 5

  // The tree down to deep_, with old.txt and olddir\inner in it.
  void SetUp() override {
    MakeFolder(root_);
    fs::path p = root_;
    for (const char* part : {"a", "b", "c", "d", "e"}) {
      p /= part;
      MakeFolder(p);
    }
    WriteText(deep_ / "old.txt", "old");
    MakeFolder(deep_ / "olddir");
    MakeFolder(deep_ / "olddir" / "inner");
  }

  std::unique_ptr<DirectoryWatch> Watch() {
    auto watch = watcher_->Watch(root_.string());
    ListTree(root_);
    return watch;
  }

  // Lists every folder of the tree (no change that counts).
  static void ListTree(const fs::path& folder) {
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((folder / "*").wstring().c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return;
    std::vector<fs::path> folders;
    do {
      const std::wstring name = entry.cFileName;
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && name != L"." &&
          name != L"..") {
        folders.push_back(folder / name);
      }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    for (const fs::path& sub : folders) ListTree(sub);
  }
};

TEST_F(FolderWatcherWin, IsDirectoryOnlyForExistingDirectories) {
  WriteText(root_ / "file", "x");
  EXPECT_TRUE(watcher_->IsDirectory(root_.string()));
  EXPECT_FALSE(watcher_->IsDirectory((root_ / "file").string()));
  EXPECT_FALSE(watcher_->IsDirectory((root_ / "missing").string()));
  EXPECT_FALSE(watcher_->IsDirectory(""));
}

TEST_F(FolderWatcherWin, WatchOfAMissingFolderRaisesNamingIt) {
  const std::string missing = (root_ / "missing").string();
  try {
    watcher_->Watch(missing);
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
}

struct ChangeCase {
  const char* name;
  std::function<void(const fs::path& deep)> action;
};

class CountedChange : public FolderWatcherWin, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(CountedChange, AtDepthFiveGivesOneChange) {
  auto watch = Watch();
  GetParam().action(deep_);
  EXPECT_TRUE(WaitBounded(*watch));
  EXPECT_FALSE(ChangeQueued(*watch));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CountedChange,
    ::testing::Values(
        ChangeCase{"CreateFile", [](const fs::path& d) { WriteText(d / "new.txt", ""); }},
        ChangeCase{"DeleteFile",
                   [](const fs::path& d) { DeleteFileW((d / "old.txt").wstring().c_str()); }},
        ChangeCase{"RenameFile",
                   [](const fs::path& d) {
                     MoveFileW((d / "old.txt").wstring().c_str(),
                               (d / "renamed.txt").wstring().c_str());
                   }},
        ChangeCase{"AppendToFile",
                   [](const fs::path& d) { WriteText(d / "old.txt", "more", OPEN_EXISTING); }},
        ChangeCase{"CreateFolder", [](const fs::path& d) { MakeFolder(d / "sub"); }},
        ChangeCase{"DeleteFolder",
                   [](const fs::path& d) {
                     RemoveDirectoryW((d / "olddir" / "inner").wstring().c_str());
                   }},
        ChangeCase{"RenameFolder",
                   [](const fs::path& d) {
                     MoveFileW((d / "olddir").wstring().c_str(), (d / "newdir").wstring().c_str());
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FolderWatcherWin, AttributesLastAccessAndCreationTimeDoNotCount) {
  auto watch = Watch();
  const std::wstring file = (deep_ / "old.txt").wstring();
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL));
  HANDLE h = CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES | GENERIC_READ, FILE_SHARE_READ,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  EXPECT_TRUE(SetFileTime(h, nullptr, &now, nullptr));  // last access
  EXPECT_TRUE(SetFileTime(h, &now, nullptr, nullptr));  // creation
  char buffer[8];
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &read, nullptr));
  CloseHandle(h);
  EXPECT_FALSE(ChangeQueued(*watch));
}

TEST_F(FolderWatcherWin, CancelWakesABlockedWait) {
  auto watch = watcher_->Watch(root_.string());
  bool result = true;
  std::thread waiter([&] { result = watch->WaitForChange(); });
  watch->Cancel();
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(watch->WaitForChange());
}

TEST_F(FolderWatcherWin, ABurstGivesOneChange) {
  auto watch = Watch();
  for (int i = 0; i < 200; ++i) WriteText(deep_ / ("f" + std::to_string(i)), "data");
  EXPECT_TRUE(WaitBounded(*watch));
  EXPECT_FALSE(ChangeQueued(*watch));
}

// The change handler's time, as the monitor spends it between two waits: a
// burst made then gives exactly one more change.
TEST_F(FolderWatcherWin, ABurstBetweenTwoWaitsGivesExactlyOneMoreChange) {
  auto watch = Watch();
  WriteText(deep_ / "first", "x");
  EXPECT_TRUE(WaitBounded(*watch));
  for (int i = 0; i < 200; ++i) WriteText(deep_ / ("f" + std::to_string(i)), "data");
  EXPECT_TRUE(WaitBounded(*watch));
  EXPECT_FALSE(ChangeQueued(*watch));
}

// Deleting a folder in Explorer moves it to the recycle bin: the watch ends
// once its path leads nowhere, without waiting for a change inside.
TEST_F(FolderWatcherWin, WatchEndsWhenTheFolderIsDeleted) {
  auto watch = watcher_->Watch(root_.string());
  const fs::path bin = tmp_.path() / "bin";
  MakeFolder(bin);
  ASSERT_TRUE(MoveFileW(root_.wstring().c_str(), (bin / "root").wstring().c_str()));
  ASSERT_GT(fs::remove_all(bin / "root"), 0u);
  // What was deleted on the way may still count once; then the watch ends by
  // itself.
  bool cancelled = false;
  int changes = 0;
  while (WaitBounded(*watch, &cancelled) && changes < 3) ++changes;
  EXPECT_FALSE(cancelled);
  EXPECT_LE(changes, 1);
  EXPECT_FALSE(watch->WaitForChange());
}

// The monitor over the real watcher and the real main loop, as the service
// runs it.
class MonitorWin : public FolderWatcherWin {
 protected:
  void SetUp() override {
    FolderWatcherWin::SetUp();
    loop_thread_ = std::thread([this] { loop_.Run(); });
  }
  void TearDown() override {
    monitor_.reset();
    loop_.Quit();
    loop_thread_.join();
  }

  void StartMonitor(std::function<void()> extra = {}) {
    monitor_ = std::make_unique<TRxFolderMonitor>(
        loop_, *watcher_,
        [this, extra] {
          {
            std::lock_guard<std::mutex> lock(m_);
            ++calls_;
          }
          cv_.notify_all();
          if (extra) extra();
        },
        [this](const std::string& failure) {
          std::lock_guard<std::mutex> lock(m_);
          failures_.push_back(failure);
        });
    monitor_->SetFolderName(root_.string());
    monitor_->SetActive(true);
    ASSERT_TRUE(monitor_->Active());
  }

  bool WaitCalls(int n) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_ >= n; });
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(m_);
    return calls_;
  }

  // The real clock, counting the threads that run on it (the watch threads).
  class CountingClock : public RealClock {
   public:
    CountingClock() : RealClock(SystemWallClock()) {}
    void AttachThread() override {
      ++threads;
      RealClock::AttachThread();
    }
    void DetachThread() override {
      RealClock::DetachThread();
      --threads;
    }
    std::atomic<int> threads{0};
  };

  // Never destroyed: watch threads may touch it last.
  static CountingClock& Clock() {
    static CountingClock& clock = *new CountingClock();
    return clock;
  }

  MainLoop loop_{Clock(), [](const std::string&) {}};
  std::thread loop_thread_;
  std::unique_ptr<TRxFolderMonitor> monitor_;
  std::mutex m_;
  std::condition_variable cv_;
  int calls_ = 0;
  std::vector<std::string> failures_;
};

// Changes made while the handler runs are held by the system and handed on
// after it returns.
TEST_F(MonitorWin, ChangesWhileTheHandlerRunsGiveAFurtherCall) {
  int handled = 0;
  StartMonitor([&] {
    if (++handled == 1) {
      for (int i = 0; i < 50; ++i) WriteText(root_ / ("burst" + std::to_string(i)), "x");
    }
  });
  WriteText(root_ / "first", "x");
  EXPECT_TRUE(WaitCalls(2));
}

TEST_F(MonitorWin, AHandlerFailureIsReportedAndTheNextChangeIsHandled) {
  bool fail = true;
  StartMonitor([&] {
    if (fail) {
      fail = false;
      throw std::runtime_error("log file locked");
    }
  });
  WriteText(root_ / "one", "x");
  ASSERT_TRUE(WaitCalls(1));
  WriteText(root_ / "two", "x");
  ASSERT_TRUE(WaitCalls(2));
  std::lock_guard<std::mutex> lock(m_);
  EXPECT_EQ(failures_, std::vector<std::string>{"log file locked"});
}

// A stop while a read is pending ends the thread and leaves no handle.  The
// first round takes the handles that stay (the loop's own, made on first
// use); a later round must give back all it took.  Wine may make one more
// handle of its own on a later first use in a fresh prefix, so up to three
// rounds are given; a real leak leaks in every one of them.
TEST_F(MonitorWin, StopWhileAReadIsPendingLeavesNoHandle) {
  bool given_back = false;
  std::size_t before = 0;
  for (int round = 1; round <= 4 && !given_back; ++round) {
    before = win_test::HandleCount();
    StartMonitor();
    WriteText(root_ / ("one" + std::to_string(round)), "x");
    ASSERT_TRUE(WaitCalls(round));
    monitor_->SetActive(false);
    monitor_.reset();  // waits for the watch thread to let go
    // A thread's own handle goes as the thread ends, just after it let go.
    if (round > 1) {
      given_back = win_test::WaitFor([&] { return win_test::HandleCount() == before; },
                                     std::chrono::seconds(20));
    }
  }
  EXPECT_TRUE(given_back) << win_test::HandleCount() << " handles, " << before << " before";
}

// The watched folder deleted (to the recycle bin): the watch thread ends by
// itself, nothing is reported, and Active still reads true.
TEST_F(MonitorWin, TheFolderDeletedEndsTheWatchWithoutAReport) {
  const int before = Clock().threads.load();
  StartMonitor();
  EXPECT_EQ(Clock().threads.load(), before + 1);
  const fs::path bin = tmp_.path() / "bin";
  MakeFolder(bin);
  ASSERT_TRUE(MoveFileW(root_.wstring().c_str(), (bin / "root").wstring().c_str()));
  ASSERT_GT(fs::remove_all(bin / "root"), 0u);
  EXPECT_TRUE(win_test::WaitFor([&] { return Clock().threads.load() == before; },
                                std::chrono::seconds(20)));
  EXPECT_TRUE(monitor_->Active());
  std::lock_guard<std::mutex> lock(m_);
  EXPECT_EQ(failures_, std::vector<std::string>{});
}

}  // namespace
}  // namespace cvb
