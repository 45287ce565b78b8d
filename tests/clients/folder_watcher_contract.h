#pragma once

// What every platform's folder watcher (MakeSystemFolderWatcher) must do on
// real folders, and the folder monitor over it with the real main loop:
// written once (folder_watcher_contract.cpp) and run by each platform's test
// program with its own way of changing files:
//
//   CVB_FOLDER_WATCHER_CONTRACT(Posix, kPosixWatcher);
//
// The fixtures serve the platform's own tests too.  Waits are bounded so that
// a broken watcher fails instead of hanging.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/main_loop.h"
#include "base/real_clock.h"
#include "clients/folder_monitor.h"
#include "clients/folder_watcher.h"
#include "harness/temp_dir.h"

namespace cvb::test {

// A platform's watcher and how its tests change files: the way a program of
// that platform does, which is what its watcher sees.
struct WatcherPlatform {
  using Path = std::filesystem::path;
  // The last part of the tests' names.
  const char* name;
  std::unique_ptr<FolderWatcher> (*make_watcher)();
  // Where the tests' fresh folders go.
  Path (*temp_parent)();
  void (*make_folder)(const Path& path);
  void (*write_file)(const Path& path, const std::string& text);
  void (*append_to_file)(const Path& path, const std::string& text);
  void (*truncate_file)(const Path& path);
  void (*delete_file)(const Path& path);
  void (*delete_folder)(const Path& path);  // an empty one
  void (*rename)(const Path& from, const Path& to);
  // Called once a watch of `root` has begun (a platform whose watch of a
  // subfolder begins only when it is next opened lists the tree), or null.
  void (*after_watch)(const Path& root);
  // Files of a burst of changes, and how long a wait may take.
  int burst;
  std::chrono::seconds wait_limit;
};

// A watcher of the platform and a fresh tree: root/a/b/c/d/e (deep_, depth
// 5) with old.txt and olddir/inner in it.
class FolderWatcherFixture : public ::testing::Test {
 protected:
  explicit FolderWatcherFixture(const WatcherPlatform& platform)
      : platform_(platform),
        watcher_(platform.make_watcher()),
        tmp_("cvb-watch", platform.temp_parent()) {}

  void SetUp() override;

  // A watch of root_, begun as the platform needs.
  std::unique_ptr<DirectoryWatch> Watch();
  void AfterWatch(const std::filesystem::path& root) const;

  // Calls WaitForChange(), cancelling the watch if it has not returned within
  // the platform's limit (then `*cancelled` is set), so that a missing event
  // fails the test rather than hanging it.
  bool WaitBounded(DirectoryWatch& watch, bool* cancelled = nullptr) const;

  // Whether anything that counts is queued now, without blocking: the watch
  // is cancelled, so it reports what is queued and then ends.
  static bool ChangeQueued(DirectoryWatch& watch);

  const WatcherPlatform& platform_;
  std::unique_ptr<FolderWatcher> watcher_;
  TempDir tmp_;
  std::filesystem::path root_ = tmp_.path() / "root";
  std::filesystem::path deep_ = root_ / "a" / "b" / "c" / "d" / "e";
};

// The monitor over the platform's watcher and the real main loop, as the
// service runs it; the loop runs on a thread of its own.
class MonitorFixture : public FolderWatcherFixture {
 protected:
  using FolderWatcherFixture::FolderWatcherFixture;
  void SetUp() override;
  void TearDown() override;

  // Points a monitor at root_ and starts it; `extra` runs in each call of
  // its change handler.
  void StartMonitor(std::function<void()> extra = {});
  bool WaitCalls(int n);
  int Calls();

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
  static CountingClock& Clock();

  MainLoop loop_{Clock(), [](const std::string&) {}};
  std::thread loop_thread_;
  std::unique_ptr<TRxFolderMonitor> monitor_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::thread::id> calls_;  // the thread of each handler call
  std::vector<std::string> failures_;
};

// The platform of a suite's parameter: the platform alone, or with a case.
inline const WatcherPlatform& PlatformOf(const WatcherPlatform* platform) { return *platform; }
template <class Case>
const WatcherPlatform& PlatformOf(const std::tuple<const WatcherPlatform*, Case>& param) {
  return *std::get<0>(param);
}

// The contract's suites, instantiated with a platform.
template <class Param>
class WithPlatform : public FolderWatcherFixture, public ::testing::WithParamInterface<Param> {
 protected:
  WithPlatform() : FolderWatcherFixture(PlatformOf(WithPlatform::GetParam())) {}
};

using FolderWatcherContract = WithPlatform<const WatcherPlatform*>;

// A change of the tree, by name.
struct ChangeCase {
  const char* name;
  std::function<void(const WatcherPlatform& platform, const std::filesystem::path& deep)> action;
  friend void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }
};
using ChangeParam = std::tuple<const WatcherPlatform*, ChangeCase>;
using CountedChange = WithPlatform<ChangeParam>;

// A way for the watched folder to go, by name.
struct EndCase {
  const char* name;
  std::function<void(const WatcherPlatform& platform, const std::filesystem::path& tmp,
                     const std::filesystem::path& root)>
      action;
  friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};
using EndParam = std::tuple<const WatcherPlatform*, EndCase>;
using WatchEnds = WithPlatform<EndParam>;

class MonitorContract : public MonitorFixture,
                        public ::testing::WithParamInterface<const WatcherPlatform*> {
 protected:
  MonitorContract() : MonitorFixture(*GetParam()) {}
};

const std::vector<ChangeCase>& ChangeCases();
const std::vector<EndCase>& EndCases();

inline std::string WatcherPlatformName(
    const ::testing::TestParamInfo<const WatcherPlatform*>& info) {
  return info.param->name;
}
template <class Param>
std::string CaseName(const ::testing::TestParamInfo<Param>& info) {
  return std::get<1>(info.param).name;
}

}  // namespace cvb::test

// Runs the contract on a platform: `prefix` names the instantiation,
// `platform` is its WatcherPlatform.
#define CVB_FOLDER_WATCHER_CONTRACT(prefix, platform)                                           \
  INSTANTIATE_TEST_SUITE_P(prefix, FolderWatcherContract, ::testing::Values(&(platform)),       \
                           ::cvb::test::WatcherPlatformName);                                   \
  INSTANTIATE_TEST_SUITE_P(prefix, MonitorContract, ::testing::Values(&(platform)),             \
                           ::cvb::test::WatcherPlatformName);                                   \
  INSTANTIATE_TEST_SUITE_P(prefix, CountedChange,                                               \
                           ::testing::Combine(::testing::Values(&(platform)),                   \
                                              ::testing::ValuesIn(::cvb::test::ChangeCases())), \
                           ::cvb::test::CaseName<::cvb::test::ChangeParam>);                    \
  INSTANTIATE_TEST_SUITE_P(prefix, WatchEnds,                                                   \
                           ::testing::Combine(::testing::Values(&(platform)),                   \
                                              ::testing::ValuesIn(::cvb::test::EndCases())),    \
                           ::cvb::test::CaseName<::cvb::test::EndParam>)
