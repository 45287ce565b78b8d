// The Linux folder watcher on real folders: the contract of
// folder_watcher_contract.h, and what is particular to inotify.  inotify
// queues an event inside the system call that causes it, so a change made
// before WaitForChange() is already there; waits for it are still bounded so
// that a broken watcher fails instead of hanging.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/owner_posix.h"
#include "clients/folder_watcher.h"
#include "clients/folder_watcher_contract.h"

namespace cvb::test {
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

// Files changed as a Linux program changes them.
const WatcherPlatform kPosixWatcher{
    .name = "Inotify",
    .make_watcher = [] { return MakeSystemFolderWatcher(); },
    .temp_parent = FreshFolderParent,
    .make_folder = [](const fs::path& p) { fs::create_directory(p); },
    .write_file = [](const fs::path& p, const std::string& text) { WriteFile(p, text); },
    .append_to_file = [](const fs::path& p, const std::string& text) { WriteFile(p, text, true); },
    .truncate_file = [](const fs::path& p) { fs::resize_file(p, 0); },
    .delete_file = [](const fs::path& p) { fs::remove(p); },
    .delete_folder = [](const fs::path& p) { fs::remove(p); },
    .rename = [](const fs::path& from, const fs::path& to) { fs::rename(from, to); },
    .after_watch = nullptr,
    .burst = 500,
    .wait_limit = std::chrono::seconds(10),
};

CVB_FOLDER_WATCHER_CONTRACT(Posix, kPosixWatcher);

// The watched folder deleted outright, as a program deletes a tree: the
// folder's own watch is gone at once.  (Under Wine a Windows watch of a folder
// deleted outright does not end by itself; the contract deletes through the
// recycle bin, as Explorer does.)
INSTANTIATE_TEST_SUITE_P(Inotify, WatchEnds,
                         ::testing::Values(EndParam{
                             &kPosixWatcher,
                             {"Removed", [](const WatcherPlatform&, const fs::path&,
                                            const fs::path& root) { fs::remove_all(root); }}}),
                         CaseName<EndParam>);

// inotify watches a tree folder by folder: what follows is how this watcher
// keeps its watches as the tree changes, and where it stops.
class FolderWatcherTest : public FolderWatcherFixture {
 protected:
  FolderWatcherTest() : FolderWatcherFixture(kPosixWatcher) {}
};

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
    UniqueFd fd{::open(top.c_str(), O_RDONLY | O_DIRECTORY)};
    for (int i = 0; i < depth; ++i) {
      ASSERT_EQ(::mkdirat(fd.get(), long_name.c_str(), 0755), 0);
      fd.reset(::openat(fd.get(), long_name.c_str(), O_RDONLY | O_DIRECTORY));
      ASSERT_TRUE(fd.valid());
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

}  // namespace
}  // namespace cvb::test
