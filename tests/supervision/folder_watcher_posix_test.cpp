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
#include "base/owner_posix.h"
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

// Watches held by this process's inotify instances, as /proc shows them.
int InotifyWatches() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    for (std::string line; std::getline(info, line);) n += line.rfind("inotify wd:", 0) == 0;
  }
  return n;
}

// Runs this test program again, filtered to `child_test`, through `wrapper`
// (a shell command line that ends by running "$0" with the filter as "$1"),
// and expects that one test to pass.
void RunChildTest(const std::string& wrapper, const std::string& child_test, const fs::path& log) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string command =
      wrapper + " '" + self + "' --gtest_filter=" + child_test + " >" + log.string() + " 2>&1";
  const int status = ::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(log);
  EXPECT_NE(ReadFile(log).find("[  PASSED  ] 1 test"), std::string::npos) << ReadFile(log);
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
  auto watcher = MakeSystemFolderWatcher({}, 20000);
  auto watch = watcher->Watch(big.string());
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
  std::vector<std::string> reports;
  auto watcher = MakeSystemFolderWatcher([&](const std::string& m) { reports.push_back(m); });
  auto watch = watcher->Watch(root_.string());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("fs.inotify.max_user_watches = 20"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find(root_.string()), std::string::npos) << reports[0];
  // What fits is watched, and the watch goes on.
  WriteFile(root_ / "f.txt", "");
  EXPECT_TRUE(WaitBounded(*watch));
  fs::create_directory(root_ / "new");
  EXPECT_TRUE(WaitBounded(*watch));
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(FolderWatcherTest, TreeLargerThanTheWatchLimit) {
  if (std::getenv("CVB_INOTIFY_LIMITED") != nullptr) GTEST_SKIP();
  if (::system("unshare -U true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "user namespaces are not available";
  }
  RunChildTest(
      "unshare -U -r sh -c 'echo 20 > /proc/sys/user/max_inotify_watches && "
      "CVB_INOTIFY_LIMITED=1 exec \"$0\" \"$1\"'",
      "FolderWatcherTest.TreeLargerThanTheWatchLimitChild", tmp_.path() / "child.log");
}

// The watcher's own budget: a tree larger than it is watched as far as it
// fits, the administrator hears of it once, and the start does not fail.
TEST_F(FolderWatcherTest, BudgetReachedIsReportedOnceAndWhatFitsIsWatched) {
  std::vector<std::string> reports;
  auto watcher = MakeSystemFolderWatcher([&](const std::string& m) { reports.push_back(m); }, 4);
  auto watch = watcher->Watch(root_.string());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("watch budget of 4 folders"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find(root_.string()), std::string::npos) << reports[0];
  EXPECT_EQ(InotifyWatches(), 4);

  WriteFile(root_ / "f.txt", "");
  EXPECT_TRUE(WaitBounded(*watch));
  fs::create_directories(root_ / "n1" / "n2");
  EXPECT_TRUE(WaitBounded(*watch));
  WriteFile(root_ / "a" / "g.txt", "");
  EXPECT_TRUE(WaitBounded(*watch));
  EXPECT_EQ(reports.size(), 1u) << "one report for the watch";

  // Another watched folder of the same watcher has a budget of its own: a
  // tree that used up the first one leaves it watched.
  const fs::path other = tmp_.path() / "other";
  fs::create_directories(other / "sub");
  auto second = watcher->Watch(other.string());
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(InotifyWatches(), 6);
  WriteFile(other / "sub" / "h.txt", "");
  EXPECT_TRUE(WaitBounded(*second));
  // Watches given back are free for the next one.
  watch.reset();
  EXPECT_NO_THROW(watcher->Watch(root_.string()));
}

// A chain of folders with the longest names, made deeper than the watch
// goes: the folders beyond its bounds are left out and reported once, what
// is kept per watch stays small, and the folders within are still watched.
TEST_F(FolderWatcherTest, AChainOfLongNamesIsWatchedOnlyToItsBounds) {
  std::vector<std::string> reports;
  auto watcher = MakeSystemFolderWatcher([&](const std::string& m) { reports.push_back(m); });
  const std::string long_name(255, 'x');
  // Made through descriptors: the chain's path is far longer than PATH_MAX.
  auto make_chain = [&](const fs::path& top, int depth) {
    UniqueFd fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY));
    for (int i = 0; i < depth; ++i) {
      ASSERT_EQ(::mkdirat(fd.get(), long_name.c_str(), 0755), 0);
      fd = UniqueFd(::openat(fd.get(), long_name.c_str(), O_RDONLY | O_DIRECTORY));
      ASSERT_TRUE(fd);
    }
  };
  const fs::path chain = tmp_.path() / "chain";
  fs::create_directory(chain);
  make_chain(chain, 40);
  auto watch = watcher->Watch(chain.string());
  // 4096 bytes of path hold 16 names of 256 bytes: the folder and 16 below.
  EXPECT_EQ(InotifyWatches(), 17);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("4096 bytes"), std::string::npos) << reports[0];
  // The same chain grown one folder at a time while watched.
  const fs::path grown = tmp_.path() / "grown";
  fs::create_directory(grown);
  auto grown_watch = watcher->Watch(grown.string());
  make_chain(grown, 40);
  EXPECT_TRUE(WaitBounded(*grown_watch));
  EXPECT_EQ(InotifyWatches(), 34);
  EXPECT_EQ(reports.size(), 2u) << "once per watch";
  // Short names, deeper than 64 levels.
  const fs::path deep = tmp_.path() / "deep";
  fs::path p = deep;
  for (int i = 0; i < 100; ++i) p /= "d";
  fs::create_directories(p);
  auto deep_watch = watcher->Watch(deep.string());
  EXPECT_EQ(InotifyWatches(), 34 + 65);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_NE(reports[2].find("64 levels"), std::string::npos) << reports[2];
  fs::path inside = deep;
  for (int i = 0; i < 64; ++i) inside /= "d";
  WriteFile(inside / "f.txt", "");
  EXPECT_TRUE(WaitBounded(*deep_watch)) << "the deepest folder within the bounds is watched";
  WriteFile(inside / "d" / "g.txt", "");
  EXPECT_FALSE(ChangeQueued(*deep_watch)) << "the folder beyond the bounds is not";
}

// A folder in the tree replaced by a link to "." while events about it are
// still queued: its old subfolder's path now leads, through the link, to a
// real subfolder of the root, which must keep its own watch.
TEST_F(FolderWatcherTest, FolderReplacedByALinkToItsParentLeavesTheRealFolderWatched) {
  fs::create_directory(root_ / "real");
  fs::create_directory(root_ / "x");
  auto watch = watcher_->Watch(root_.string());
  fs::create_directory(root_ / "x" / "real");
  fs::remove_all(root_ / "x");
  fs::create_directory_symlink(".", root_ / "x");
  EXPECT_TRUE(WaitBounded(*watch));
  WriteFile(root_ / "real" / "update.exe", "");
  EXPECT_TRUE(WaitBounded(*watch)) << "the real subfolder is still watched";
}

// A folder replaced by a link to "/" while a subfolder's creation is queued:
// the link is not followed, and the watch stays the size of the tree.
TEST_F(FolderWatcherTest, LinkToTheSystemRootIsNotFollowed) {
  fs::create_directory(root_ / "x");
  fs::create_directory_symlink("/", root_ / "link");
  const int before = InotifyWatches();
  auto watch = watcher_->Watch(root_.string());
  const int tree = InotifyWatches() - before;
  EXPECT_EQ(tree, 9) << "root, a to e, olddir, inner and x; not the link";
  fs::create_directory(root_ / "x" / "usr");
  fs::remove_all(root_ / "x");
  fs::create_directory_symlink("/", root_ / "x");
  EXPECT_TRUE(WaitBounded(*watch));
  EXPECT_LE(InotifyWatches() - before, tree);
  WriteFile(deep_ / "f.txt", "");
  EXPECT_TRUE(WaitBounded(*watch));
}

// Run in a child process in a mount namespace of its own, where the parent
// test below has mounted a file system on root/a/mnt.
TEST_F(FolderWatcherTest, OtherFileSystemIsNotEnteredChild) {
  const char* mounted = std::getenv("CVB_MOUNTED_TREE");
  if (mounted == nullptr) GTEST_SKIP() << "run by the parent test";
  const fs::path root = mounted;
  const int before = InotifyWatches();
  auto watch = watcher_->Watch(root.string());
  EXPECT_EQ(InotifyWatches() - before, 2) << "root and a; not the mount point nor below it";
  fs::create_directory(root / "a" / "mnt" / "inside");
  WriteFile(root / "a" / "mnt" / "inside" / "f.txt", "");
  EXPECT_FALSE(ChangeQueued(*watch));
}

TEST_F(FolderWatcherTest, OtherFileSystemIsNotEntered) {
  if (std::getenv("CVB_MOUNTED_TREE") != nullptr) GTEST_SKIP();
  if (::system("unshare -m true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "mount namespaces are not available";
  }
  const fs::path tree = tmp_.path() / "mounted";
  fs::create_directories(tree / "a" / "mnt");
  RunChildTest("unshare -m sh -c 'mount -t tmpfs none \"" + (tree / "a" / "mnt").string() +
                   "\" && mkdir \"" + (tree / "a" / "mnt" / "sub").string() +
                   "\" && CVB_MOUNTED_TREE=\"" + tree.string() + "\" exec \"$0\" \"$1\"'",
               "FolderWatcherTest.OtherFileSystemIsNotEnteredChild", tmp_.path() / "child.log");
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
