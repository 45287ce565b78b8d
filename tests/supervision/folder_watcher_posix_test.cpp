// The Linux folder watcher on real folders.  inotify queues an event inside
// the system call that causes it, so a change made before WaitForChange() is
// already there; waits for it are still bounded so that a broken watcher fails
// instead of hanging.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/main_loop.h"
#include "base/real_clock.h"
#include "sim/temp_dir.h"
#include "supervision/folder_monitor.h"
#include "supervision/folder_watcher.h"

namespace cvb {
namespace {

namespace fs = std::filesystem;

// Where a test's fresh folder goes: in memory where the machine has /dev/shm,
// since large trees are slow to remove from a disk; else the test run folder.
fs::path FreshFolderParent() {
  return ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::path();
}

void WriteFile(const fs::path& p, const std::string& text, bool append = false) {
  std::ofstream out(p, append ? std::ios::app : std::ios::trunc);
  out << text;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Calls WaitForChange(), cancelling the watch if it has not returned within
// `limit` so that a missing event fails the test rather than hanging it.
bool WaitBounded(DirectoryWatch& watch, std::chrono::seconds limit = std::chrono::seconds(10)) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread guard([&] {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, limit, [&] { return done; })) watch.Cancel();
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

// Whether anything that counts is queued now, without blocking: the watch is
// cancelled, so it reports what is queued and then ends.
bool ChangeQueued(DirectoryWatch& watch) {
  watch.Cancel();
  return watch.WaitForChange();
}

int OpenFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class FolderWatcherTest : public ::testing::Test {
 protected:
  std::unique_ptr<FolderWatcher> watcher_ = MakeSystemFolderWatcher();
  test::TempDir tmp_{"cvb-watch", FreshFolderParent()};
  fs::path root_ = tmp_.path() / "root";
  fs::path deep_ = root_ / "a" / "b" / "c" / "d" / "e";  // depth 5

  void SetUp() override {
    fs::create_directories(deep_);
    WriteFile(deep_ / "old.txt", "old");
    fs::create_directories(deep_ / "olddir" / "inner");
  }
};

TEST_F(FolderWatcherTest, IsDirectoryOnlyForExistingDirectories) {
  WriteFile(root_ / "file", "x");
  EXPECT_TRUE(watcher_->IsDirectory(root_.string()));
  EXPECT_FALSE(watcher_->IsDirectory((root_ / "file").string()));
  EXPECT_FALSE(watcher_->IsDirectory((root_ / "missing").string()));
  EXPECT_FALSE(watcher_->IsDirectory(""));
}

TEST_F(FolderWatcherTest, WatchOfAMissingFolderRaisesNamingIt) {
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

class CountedChange : public FolderWatcherTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(CountedChange, AtDepthFiveGivesOneChange) {
  auto watch = watcher_->Watch(root_.string());
  GetParam().action(deep_);
  EXPECT_TRUE(WaitBounded(*watch));
  // Everything the action caused was taken by that one change.
  EXPECT_FALSE(ChangeQueued(*watch));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CountedChange,
    ::testing::Values(
        ChangeCase{"CreateFile", [](const fs::path& d) { WriteFile(d / "new.txt", ""); }},
        ChangeCase{"DeleteFile", [](const fs::path& d) { fs::remove(d / "old.txt"); }},
        ChangeCase{"RenameFile",
                   [](const fs::path& d) { fs::rename(d / "old.txt", d / "renamed.txt"); }},
        ChangeCase{"AppendToFile",
                   [](const fs::path& d) { WriteFile(d / "old.txt", "more", true); }},
        ChangeCase{"TruncateFile", [](const fs::path& d) { fs::resize_file(d / "old.txt", 0); }},
        ChangeCase{"CreateFolder", [](const fs::path& d) { fs::create_directory(d / "sub"); }},
        ChangeCase{"DeleteFolder", [](const fs::path& d) { fs::remove(d / "olddir" / "inner"); }},
        ChangeCase{"RenameFolder",
                   [](const fs::path& d) { fs::rename(d / "olddir", d / "newdir"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FolderWatcherTest, AttributesAndReadsDoNotCount) {
  auto watch = watcher_->Watch(root_.string());
  fs::permissions(deep_ / "old.txt", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(deep_ / "olddir", fs::perms::owner_all);
  EXPECT_EQ(ReadFile(deep_ / "old.txt"), "old");
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(deep_)) {
  }
  EXPECT_FALSE(ChangeQueued(*watch));
}

TEST_F(FolderWatcherTest, FolderCreatedAndFilledAtOnceIsWatchedToo) {
  auto watch = watcher_->Watch(root_.string());
  // The folders and the file appear before the watcher has seen the first of
  // them: that first change covers them all, and the new folders are watched.
  fs::create_directories(deep_ / "n1" / "n2" / "n3");
  WriteFile(deep_ / "n1" / "n2" / "n3" / "f.txt", "1");
  EXPECT_TRUE(WaitBounded(*watch));
  WriteFile(deep_ / "n1" / "n2" / "n3" / "f.txt", "2", true);
  EXPECT_TRUE(WaitBounded(*watch));
  fs::create_directory(deep_ / "n1" / "n2" / "n3" / "n4");
  EXPECT_TRUE(WaitBounded(*watch));
  WriteFile(deep_ / "n1" / "n2" / "n3" / "n4" / "g.txt", "");
  EXPECT_TRUE(WaitBounded(*watch));
}

TEST_F(FolderWatcherTest, FolderMovedInIsWatchedWithItsSubtree) {
  fs::create_directories(tmp_.path() / "outside" / "x" / "y");
  auto watch = watcher_->Watch(root_.string());
  fs::rename(tmp_.path() / "outside", deep_ / "moved");
  EXPECT_TRUE(WaitBounded(*watch));
  WriteFile(deep_ / "moved" / "x" / "y" / "f.txt", "");
  EXPECT_TRUE(WaitBounded(*watch));
}

TEST_F(FolderWatcherTest, FolderMovedOutIsNoLongerWatched) {
  auto watch = watcher_->Watch(root_.string());
  fs::rename(root_ / "a" / "b", tmp_.path() / "gone");
  EXPECT_TRUE(WaitBounded(*watch));
  WriteFile(tmp_.path() / "gone" / "c" / "d" / "e" / "f.txt", "");
  fs::create_directory(tmp_.path() / "gone" / "c" / "new");
  EXPECT_FALSE(ChangeQueued(*watch));
}

TEST_F(FolderWatcherTest, FolderRenamedInsideTheTreeIsWatchedUnderItsNewName) {
  auto watch = watcher_->Watch(root_.string());
  fs::rename(root_ / "a" / "b", root_ / "a" / "b2");
  EXPECT_TRUE(WaitBounded(*watch));
  fs::create_directory(root_ / "a" / "b2" / "c" / "d" / "e" / "later");
  EXPECT_TRUE(WaitBounded(*watch));
  WriteFile(root_ / "a" / "b2" / "c" / "d" / "e" / "later" / "f.txt", "");
  EXPECT_TRUE(WaitBounded(*watch));
}

TEST_F(FolderWatcherTest, RenamingAFolderAboveTheRootEndsTheWatchOnceAFolderIsLost) {
  auto watch = watcher_->Watch(root_.string());
  const fs::path moved = tmp_.path().string() + "-moved";
  fs::rename(tmp_.path(), moved);
  // Files still count: the folders keep their watches.
  WriteFile(moved / "root" / "a" / "f.txt", "");
  EXPECT_TRUE(WaitBounded(*watch));
  // A new folder cannot be watched by the old path: the watch ends as for a
  // renamed root, after counting that change.
  fs::create_directory(moved / "root" / "a" / "fresh");
  EXPECT_TRUE(WaitBounded(*watch));
  EXPECT_FALSE(WaitBounded(*watch));
  fs::rename(moved, tmp_.path());
}

struct EndCase {
  const char* name;
  std::function<void(const fs::path& tmp, const fs::path& root)> action;
};

class WatchEnds : public FolderWatcherTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(WatchEnds, WhenTheWatchedFolderGoes) {
  auto watch = watcher_->Watch(root_.string());
  GetParam().action(tmp_.path(), root_);
  // What was deleted on the way may still count once; then the watch ends.
  int changes = 0;
  while (WaitBounded(*watch) && changes < 3) ++changes;
  EXPECT_LE(changes, 1);
  EXPECT_FALSE(watch->WaitForChange());
}

INSTANTIATE_TEST_SUITE_P(Ways, WatchEnds,
                         ::testing::Values(EndCase{"Removed",
                                                   [](const fs::path&, const fs::path& r) {
                                                     fs::remove_all(r);
                                                   }},
                                           EndCase{"Renamed",
                                                   [](const fs::path& t, const fs::path& r) {
                                                     fs::rename(r, t / "elsewhere");
                                                   }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FolderWatcherTest, CancelWakesABlockedWait) {
  auto watch = watcher_->Watch(root_.string());
  bool result = true;
  std::thread waiter([&] { result = watch->WaitForChange(); });
  watch->Cancel();
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(watch->WaitForChange());
}

TEST_F(FolderWatcherTest, ABurstGivesOneChange) {
  auto watch = watcher_->Watch(root_.string());
  for (int i = 0; i < 500; ++i) WriteFile(deep_ / ("f" + std::to_string(i)), "data");
  EXPECT_TRUE(WaitBounded(*watch));
  EXPECT_FALSE(ChangeQueued(*watch));
}

TEST_F(FolderWatcherTest, ReleasesItsDescriptors) {
  const int before = OpenFds();
  for (int i = 0; i < 3; ++i) {
    auto watch = watcher_->Watch(root_.string());
    WriteFile(root_ / "f.txt", "x");
    EXPECT_TRUE(WaitBounded(*watch));
  }
  EXPECT_EQ(OpenFds(), before);
}

// More events than the kernel queues (fs.inotify.max_queued_events): the
// overflow counts as a change and the tree is walked again, so a folder whose
// creation was lost is watched all the same.
TEST_F(FolderWatcherTest, LostEventsCountAndTheTreeIsWalkedAgain) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  int limit = 0;
  if (!(limit_file >> limit) || limit > 100000) GTEST_SKIP() << "queue limit too large";
  auto watch = watcher_->Watch(root_.string());
  for (int i = 0; i <= limit; ++i) fs::create_directory(deep_ / ("d" + std::to_string(i)));
  fs::create_directory(deep_ / "lost");
  EXPECT_TRUE(WaitBounded(*watch));
  WriteFile(deep_ / "lost" / "f.txt", "");
  EXPECT_TRUE(WaitBounded(*watch));
}

// Builds `count` folders below `root`, `fanout` per folder, breadth first;
// returns the deepest one.
fs::path BuildTree(const fs::path& root, int count, int fanout) {
  std::vector<fs::path> level{root};
  int made = 0;
  fs::path deepest = root;
  while (made < count) {
    std::vector<fs::path> next;
    for (const auto& parent : level) {
      for (int i = 0; i < fanout && made < count; ++i, ++made) {
        next.push_back(parent / std::to_string(i));
        fs::create_directory(next.back());
      }
    }
    deepest = next.back();
    level = std::move(next);
  }
  return deepest;
}

TEST_F(FolderWatcherTest, ATreeOfTenThousandFolders) {
  const fs::path big = tmp_.path() / "big";
  fs::create_directory(big);
  const fs::path deepest = BuildTree(big, 10000, 10);
  auto watch = watcher_->Watch(big.string());
  WriteFile(deepest / "f.txt", "");
  EXPECT_TRUE(WaitBounded(*watch));
  fs::remove(big / "0" / "0" / "0" / "0");
  EXPECT_TRUE(WaitBounded(*watch));
  EXPECT_FALSE(ChangeQueued(*watch));
}

// Run in a child process inside a user namespace whose watch limit is 20 (set
// by the parent test below); the limit of the machine is not touched.
TEST_F(FolderWatcherTest, TreeLargerThanTheWatchLimitChild) {
  if (std::getenv("CVB_INOTIFY_LIMITED") == nullptr) GTEST_SKIP() << "run by the parent test";
  BuildTree(root_, 100, 5);
  try {
    watcher_->Watch(root_.string());
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("larger than the user's inotify watch limit"), std::string::npos)
        << message;
    EXPECT_NE(message.find("fs.inotify.max_user_watches = 20"), std::string::npos) << message;
    EXPECT_NE(message.find(root_.string()), std::string::npos) << message;
  }
}

TEST_F(FolderWatcherTest, TreeLargerThanTheWatchLimit) {
  if (std::getenv("CVB_INOTIFY_LIMITED") != nullptr) GTEST_SKIP();
  if (::system("unshare -U true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "user namespaces are not available";
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string command =
      "unshare -U -r sh -c 'echo 20 > /proc/sys/user/max_inotify_watches && "
      "CVB_INOTIFY_LIMITED=1 exec \"$0\" "
      "--gtest_filter=FolderWatcherTest.TreeLargerThanTheWatchLimitChild' '" +
      self + "' >" + (tmp_.path() / "child.log").string() + " 2>&1";
  const int status = ::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(tmp_.path() / "child.log");
  EXPECT_NE(ReadFile(tmp_.path() / "child.log").find("[  PASSED  ] 1 test"), std::string::npos)
      << ReadFile(tmp_.path() / "child.log");
}

// The monitor over the real watcher, with the real main loop: every change is
// handled on the loop's thread, and the monitor can go while its thread waits.
TEST_F(FolderWatcherTest, MonitorHandsRealChangesToTheLoop) {
  // Never destroyed: the watch threads are detached and touch it last.
  static RealClock& clock = *new RealClock(SystemWallClock());
  MainLoop loop(clock, [](const std::string&) {});
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::thread::id> calls;
  std::thread loop_thread([&] { loop.Run(); });
  {
    TRxFolderMonitor monitor(
        loop, *watcher_,
        [&] {
          std::lock_guard<std::mutex> lock(m);
          calls.push_back(std::this_thread::get_id());
          cv.notify_all();
        },
        [](const std::string&) {});
    monitor.SetFolderName(root_.string());
    monitor.SetActive(true);
    ASSERT_TRUE(monitor.Active());
    auto wait_calls = [&](std::size_t n) {
      std::unique_lock<std::mutex> lock(m);
      return cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= n; });
    };
    WriteFile(deep_ / "new.txt", "x");
    EXPECT_TRUE(wait_calls(1));
    fs::create_directory(deep_ / "sub");
    EXPECT_TRUE(wait_calls(2));
  }
  const std::thread::id loop_id = loop_thread.get_id();
  loop.Quit();
  loop_thread.join();
  for (const auto& id : calls) EXPECT_EQ(id, loop_id);
}

}  // namespace
}  // namespace cvb
