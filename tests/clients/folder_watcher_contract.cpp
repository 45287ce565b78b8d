// The contract of folder_watcher_contract.h: the platform's folder watcher
// and the monitor over it, on real folders.

#include "clients/folder_watcher_contract.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/wall_clock.h"

namespace cvb::test {

namespace fs = std::filesystem;

void FolderWatcherFixture::SetUp() {
  fs::path p = root_;
  platform_.make_folder(p);
  for (const char* part : {"a", "b", "c", "d", "e"}) {
    p /= part;
    platform_.make_folder(p);
  }
  platform_.write_file(deep_ / "old.txt", "old");
  platform_.make_folder(deep_ / "olddir");
  platform_.make_folder(deep_ / "olddir" / "inner");
}

std::unique_ptr<DirectoryWatch> FolderWatcherFixture::Watch() {
  auto watch = watcher_->Watch(root_.string());
  AfterWatch(root_);
  return watch;
}

void FolderWatcherFixture::AfterWatch(const fs::path& root) const {
  if (platform_.after_watch != nullptr) platform_.after_watch(root);
}

bool FolderWatcherFixture::WaitBounded(DirectoryWatch& watch, bool* cancelled) const {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread guard([&] {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, platform_.wait_limit, [&] { return done; })) {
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

bool FolderWatcherFixture::ChangeQueued(DirectoryWatch& watch) {
  watch.Cancel();
  return watch.WaitForChange();
}

void MonitorFixture::SetUp() {
  FolderWatcherFixture::SetUp();
  loop_thread_ = std::thread([this] { loop_.Run(); });
}

void MonitorFixture::TearDown() {
  monitor_.reset();
  loop_.Quit();
  loop_thread_.join();
}

void MonitorFixture::StartMonitor(std::function<void()> extra) {
  monitor_ = std::make_unique<TRxFolderMonitor>(
      loop_, *watcher_,
      [this, extra] {
        {
          std::lock_guard<std::mutex> lock(m_);
          calls_.push_back(std::this_thread::get_id());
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

bool MonitorFixture::WaitCalls(int n) {
  std::unique_lock<std::mutex> lock(m_);
  return cv_.wait_for(lock, platform_.wait_limit,
                      [&] { return calls_.size() >= static_cast<std::size_t>(n); });
}

int MonitorFixture::Calls() {
  std::lock_guard<std::mutex> lock(m_);
  return static_cast<int>(calls_.size());
}

MonitorFixture::CountingClock& MonitorFixture::Clock() {
  static CountingClock& clock = *new CountingClock();
  return clock;
}

const std::vector<ChangeCase>& ChangeCases() {
  using P = const WatcherPlatform&;
  static const std::vector<ChangeCase> cases = {
      {"CreateFile", [](P p, const fs::path& d) { p.write_file(d / "new.txt", ""); }},
      {"DeleteFile", [](P p, const fs::path& d) { p.delete_file(d / "old.txt"); }},
      {"RenameFile", [](P p, const fs::path& d) { p.rename(d / "old.txt", d / "renamed.txt"); }},
      {"AppendToFile", [](P p, const fs::path& d) { p.append_to_file(d / "old.txt", "more"); }},
      {"TruncateFile", [](P p, const fs::path& d) { p.truncate_file(d / "old.txt"); }},
      {"CreateFolder", [](P p, const fs::path& d) { p.make_folder(d / "sub"); }},
      {"DeleteFolder", [](P p, const fs::path& d) { p.delete_folder(d / "olddir" / "inner"); }},
      {"RenameFolder", [](P p, const fs::path& d) { p.rename(d / "olddir", d / "newdir"); }}};
  return cases;
}

// Moved out of the tree; deleted in Explorer, which moves it to the recycle
// bin first.
const std::vector<EndCase>& EndCases() {
  using P = const WatcherPlatform&;
  static const std::vector<EndCase> cases = {
      {"Renamed", [](P p, const fs::path& t, const fs::path& r) { p.rename(r, t / "elsewhere"); }},
      {"Recycled", [](P p, const fs::path& t, const fs::path& r) {
         p.make_folder(t / "bin");
         p.rename(r, t / "bin" / "root");
         if (fs::remove_all(t / "bin" / "root") == 0) throw std::runtime_error("nothing deleted");
       }}};
  return cases;
}

namespace {

TEST_P(FolderWatcherContract, IsDirectoryOnlyForExistingDirectories) {
  platform_.write_file(root_ / "file", "x");
  EXPECT_TRUE(watcher_->IsDirectory(root_.string()));
  EXPECT_FALSE(watcher_->IsDirectory((root_ / "file").string()));
  EXPECT_FALSE(watcher_->IsDirectory((root_ / "missing").string()));
  EXPECT_FALSE(watcher_->IsDirectory(""));
}

TEST_P(FolderWatcherContract, WatchOfAMissingFolderRaisesNamingIt) {
  const std::string missing = (root_ / "missing").string();
  try {
    watcher_->Watch(missing);
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
}

TEST_P(CountedChange, AtDepthFiveGivesOneChange) {
  auto watch = Watch();
  std::get<1>(GetParam()).action(platform_, deep_);
  EXPECT_TRUE(WaitBounded(*watch));
  // Everything the action caused was taken by that one change.
  EXPECT_FALSE(ChangeQueued(*watch));
}

TEST_P(WatchEnds, WhenTheWatchedFolderGoes) {
  auto watch = Watch();
  std::get<1>(GetParam()).action(platform_, tmp_.path(), root_);
  // What was deleted on the way may still count once; then the watch ends by
  // itself, without waiting for a change inside.
  bool cancelled = false;
  int changes = 0;
  while (WaitBounded(*watch, &cancelled) && changes < 3) ++changes;
  EXPECT_FALSE(cancelled);
  EXPECT_LE(changes, 1);
  EXPECT_FALSE(watch->WaitForChange());
}

TEST_P(FolderWatcherContract, CancelWakesABlockedWait) {
  auto watch = watcher_->Watch(root_.string());
  bool result = true;
  std::thread waiter([&] { result = watch->WaitForChange(); });
  watch->Cancel();
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(watch->WaitForChange());
}

TEST_P(FolderWatcherContract, ABurstGivesOneChange) {
  auto watch = Watch();
  for (int i = 0; i < platform_.burst; ++i) {
    platform_.write_file(deep_ / ("f" + std::to_string(i)), "data");
  }
  EXPECT_TRUE(WaitBounded(*watch));
  EXPECT_FALSE(ChangeQueued(*watch));
}

// The change handler's time, as the monitor spends it between two waits: a
// burst made then gives exactly one more change.
TEST_P(FolderWatcherContract, ABurstBetweenTwoWaitsGivesExactlyOneMoreChange) {
  auto watch = Watch();
  platform_.write_file(deep_ / "first", "x");
  EXPECT_TRUE(WaitBounded(*watch));
  for (int i = 0; i < platform_.burst; ++i) {
    platform_.write_file(deep_ / ("f" + std::to_string(i)), "data");
  }
  EXPECT_TRUE(WaitBounded(*watch));
  EXPECT_FALSE(ChangeQueued(*watch));
}

// Every change is handled on the loop's thread, and the monitor can go while
// its thread waits.
TEST_P(MonitorContract, HandsRealChangesToTheLoop) {
  StartMonitor();
  AfterWatch(root_);
  platform_.write_file(deep_ / "new.txt", "x");
  EXPECT_TRUE(WaitCalls(1));
  platform_.make_folder(deep_ / "sub");
  EXPECT_TRUE(WaitCalls(2));
  monitor_.reset();
  std::lock_guard<std::mutex> lock(m_);
  for (const auto& id : calls_) EXPECT_EQ(id, loop_thread_.get_id());
}

// Changes made while the handler runs are held by the system and handed on
// after it returns.
TEST_P(MonitorContract, ChangesWhileTheHandlerRunsGiveAFurtherCall) {
  // The handler's state is its own: it may run once more after the test's
  // body has returned, before TearDown stops the monitor.
  StartMonitor([this, handled = std::make_shared<int>(0)] {
    if (++*handled == 1) {
      for (int i = 0; i < 50; ++i) platform_.write_file(root_ / ("burst" + std::to_string(i)), "x");
    }
  });
  platform_.write_file(root_ / "first", "x");
  EXPECT_TRUE(WaitCalls(2));
}

TEST_P(MonitorContract, AHandlerFailureIsReportedAndTheNextChangeIsHandled) {
  StartMonitor([fail = std::make_shared<bool>(true)] {
    if (*fail) {
      *fail = false;
      throw std::runtime_error("log file locked");
    }
  });
  platform_.write_file(root_ / "one", "x");
  ASSERT_TRUE(WaitCalls(1));
  platform_.write_file(root_ / "two", "x");
  ASSERT_TRUE(WaitCalls(2));
  std::lock_guard<std::mutex> lock(m_);
  EXPECT_EQ(failures_, std::vector<std::string>{"log file locked"});
}

// The watched folder deleted (to the recycle bin): the watch thread ends by
// itself, nothing is reported, and Active still reads true.
TEST_P(MonitorContract, TheFolderDeletedEndsTheWatchWithoutAReport) {
  const int before = Clock().threads.load();
  StartMonitor();
  EXPECT_EQ(Clock().threads.load(), before + 1);
  const fs::path bin = tmp_.path() / "bin";
  platform_.make_folder(bin);
  platform_.rename(root_, bin / "root");
  ASSERT_GT(fs::remove_all(bin / "root"), 0u);
  const auto end = std::chrono::steady_clock::now() + platform_.wait_limit;
  while (Clock().threads.load() != before && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Clock().threads.load(), before);
  EXPECT_TRUE(monitor_->Active());
  std::lock_guard<std::mutex> lock(m_);
  EXPECT_EQ(failures_, std::vector<std::string>{});
}

}  // namespace
}  // namespace cvb::test
