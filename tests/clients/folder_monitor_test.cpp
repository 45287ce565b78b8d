// The folder monitor on the simulated clock, over the fake watcher and the
// real main loop.

#include "clients/folder_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/main_loop.h"
#include "harness/fakes.h"
#include "harness/sim_clock.h"

namespace cvb {
namespace {

using test::FakeFolderWatcher;
using test::SimClock;

// Drives folder monitors through simulated time and compares the exact list of calls they make.
// The fixture runs the main loop on a thread of the simulated clock, and each monitor posts its
// changes there. Handlers append entries such as "m@1000" (name and milliseconds) to one list
// guarded by a mutex, and reported failures go into the same list. A test names a folder,
// activates the monitor, makes changes in the fake watcher, and lets time pass with RunFor before
// it reads the list.
std::int64_t ElapsedMs(MonoTime t) { return t.time_since_epoch().count(); }

class FolderMonitorTest : public ::testing::Test {
 protected:
  FolderMonitorTest() {
    folders_.AddDirectory("/repo/S36");
    folders_.AddDirectory("/repo/SCRIPTS/S36");
    StartClockThread(clock_, [this] {
      loop_thread_ = std::this_thread::get_id();
      loop_.Run();
    });
    // Gives the loop thread its first turn without moving the time, so a change made at the start
    // of a test is recorded at 0 ms.
    clock_.RunFor(Millis(0));
  }
  // The clock is shut down while the loop and the members its thread uses still exist. Overlaps
  // are counted during the test and judged once, here.
  ~FolderMonitorTest() override {
    clock_.Shutdown();
    EXPECT_EQ(overlaps_.load(), 0);
  }

  // A monitor whose handler records the time of each call under `name` and
  // then runs `body`.
  std::unique_ptr<TRxFolderMonitor> Monitor(const std::string& name,
                                            std::function<void()> body = nullptr) {
    // The handler copies the name and body because it runs long after this call has returned. It
    // also holds the fixture's address, so a monitor must be destroyed before the fixture, as a
    // local of the test body is.
    return std::make_unique<TRxFolderMonitor>(
        loop_, folders_,
        [this, name, body] {
          // The exchange returns the old flag: true means another monitor's handler has not
          // returned yet.
          if (in_handler_.exchange(true)) ++overlaps_;
          // Clears the flag even when the body throws; otherwise the call after a failed one would
          // count as an overlap.
          struct Leave {
            std::atomic<bool>& flag;
            ~Leave() { flag = false; }
          } leave{in_handler_};
          EXPECT_EQ(std::this_thread::get_id(), loop_thread_);
          // Recorded before the body runs, so the entry holds the start time: a handler that is
          // busy for 60 s from the start still gives "@0".
          Record(name + "@" + std::to_string(ElapsedMs(clock_.Now())));
          if (body) body();
        },
        [this](const std::string& m) { Record("failure " + m); });
  }

  void Record(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(what);
  }
  // Returns a copy, so a test can inspect the list without the lock while the loop thread may
  // still add to it.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Sleeps on the simulated clock inside the handler, which keeps the loop from running another
  // handler until that time has passed.
  std::function<void()> Busy(Millis d) {
    return [this, d] { clock_.Sleep(d); };
  }

  // Declared first because the watcher and the loop are built on it; members are destroyed in
  // reverse order, so it also outlives them.
  SimClock clock_;
  FakeFolderWatcher folders_{clock_};
  MainLoop loop_{clock_, [](const std::string&) {}};
  std::thread::id loop_thread_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::atomic<bool> in_handler_{false};
  std::atomic<int> overlaps_{0};
};

struct ActivationCase {
  const char* name;
  std::string folder;
  // Also gives the expected number of watches and of recorded calls: 1 if true, 0 if false.
  bool starts;
};

class Activation : public FolderMonitorTest,
                   public ::testing::WithParamInterface<ActivationCase> {};

TEST_P(Activation, StartsOnlyOnAnExistingFolder) {
  auto m = Monitor("m");
  m->SetFolderName(GetParam().folder);
  m->SetActive(true);
  EXPECT_EQ(m->Active(), GetParam().starts);
  EXPECT_EQ(m->FolderName(), GetParam().folder);
  EXPECT_EQ(folders_.ActiveWatches(GetParam().folder), GetParam().starts ? 1 : 0);
  // Nothing tries again later either.
  folders_.AddDirectory(GetParam().folder);
  folders_.Change(GetParam().folder);
  clock_.RunFor(Millis(10000));
  EXPECT_EQ(Calls().size(), GetParam().starts ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Folders, Activation,
                         ::testing::Values(ActivationCase{"Existing", "/repo/S36", true},
                                           ActivationCase{"Empty", "", false},
                                           ActivationCase{"Missing", "/repo/none", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FolderMonitorTest, ARefusedWatchRaisesAndLeavesActiveFalse) {
  auto m = Monitor("m");
  folders_.RefuseWatch("/repo/S36", true);
  m->SetFolderName("/repo/S36");
  // Unlike a missing folder, which leaves the monitor inactive without an exception, a refused
  // watch throws. Active must stay false, or the second SetActive(true) would count as no change
  // and start nothing.
  EXPECT_THROW(m->SetActive(true), std::runtime_error);
  EXPECT_FALSE(m->Active());
  folders_.RefuseWatch("/repo/S36", false);
  m->SetActive(true);
  EXPECT_TRUE(m->Active());
  EXPECT_EQ(folders_.ActiveWatches("/repo/S36"), 1);
}

TEST_F(FolderMonitorTest, SettingAValueItAlreadyHasDoesNothing) {
  auto m = Monitor("m");
  m->SetFolderName("/repo/S36");
  m->SetActive(true);
  // A new watch would now be refused: neither setter asks for one.
  folders_.RefuseWatch("/repo/S36", true);
  m->SetFolderName("/repo/S36");
  m->SetActive(true);
  EXPECT_TRUE(m->Active());
  EXPECT_EQ(folders_.ActiveWatches("/repo/S36"), 1);
  folders_.Change("/repo/S36/x");
  clock_.RunFor(Millis(0));
  EXPECT_EQ(Calls(), std::vector<std::string>{"m@0"});
}

TEST_F(FolderMonitorTest, ADifferentNameMovesARunningWatch) {
  auto m = Monitor("m");
  m->SetFolderName("/repo/S36");
  m->SetActive(true);
  m->SetFolderName("/repo/SCRIPTS/S36");
  EXPECT_TRUE(m->Active());
  EXPECT_EQ(folders_.ActiveWatches("/repo/S36"), 0);
  EXPECT_EQ(folders_.ActiveWatches("/repo/SCRIPTS/S36"), 1);
  folders_.Change("/repo/S36/old");
  clock_.RunFor(Millis(1000));
  EXPECT_TRUE(Calls().empty());
  folders_.Change("/repo/SCRIPTS/S36/new");
  clock_.RunFor(Millis(1000));
  EXPECT_EQ(Calls(), std::vector<std::string>{"m@1000"});
  // Onto a folder that does not exist: no watch runs.
  m->SetFolderName("/repo/none");
  // The old watch is gone as well, so the monitor does not keep running on its former folder.
  EXPECT_FALSE(m->Active());
  EXPECT_EQ(folders_.ActiveWatches("/repo/SCRIPTS/S36"), 0);
}

TEST_F(FolderMonitorTest, ANameSetWhileInactiveStartsNothing) {
  auto m = Monitor("m");
  m->SetFolderName("/repo/S36");
  EXPECT_FALSE(m->Active());
  EXPECT_EQ(folders_.ActiveWatches("/repo/S36"), 0);
  m->SetActive(true);
  m->SetActive(false);
  EXPECT_FALSE(m->Active());
  EXPECT_EQ(folders_.ActiveWatches("/repo/S36"), 0);
  folders_.Change("/repo/S36/x");
  clock_.RunFor(Millis(1000));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(FolderMonitorTest, ABurstGivesOneEventThenExactlyOneMore) {
  // The handler holds the loop from 0 to 60000 ms, while the 50 later changes arrive between 1000
  // and 50000 ms. They merge into one pending call, which runs at 60000 ms.
  auto m = Monitor("m", Busy(Millis(60000)));
  m->SetFolderName("/repo/S36");
  m->SetActive(true);
  folders_.Change("/repo/S36/f0");
  // A copy goes on while the first handler waits.
  for (int i = 1; i <= 50; ++i) {
    clock_.RunFor(Millis(1000));
    folders_.Change("/repo/S36/deep/er/f" + std::to_string(i));
  }
  clock_.RunFor(Millis(10 * 60000));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"m@0", "m@60000"}));
}

TEST_F(FolderMonitorTest, TwoFoldersAtOnceAreHandledOneAfterTheOther) {
  auto exe = Monitor("exe", Busy(Millis(60000)));
  auto db = Monitor("db", Busy(Millis(60000)));
  exe->SetFolderName("/repo/S36");
  exe->SetActive(true);
  db->SetFolderName("/repo/SCRIPTS/S36");
  db->SetActive(true);
  folders_.Change("/repo/S36/a");
  folders_.Change("/repo/SCRIPTS/S36/b");
  clock_.RunFor(Millis(5 * 60000));
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  // Whichever thread came first, the second starts when the first returned.
  EXPECT_EQ(calls[0].substr(calls[0].find('@')), "@0");
  EXPECT_EQ(calls[1].substr(calls[1].find('@')), "@60000");
  // Two characters are enough to tell "exe" from "db"; which one comes first is left open.
  EXPECT_NE(calls[0].substr(0, 2), calls[1].substr(0, 2));
}

TEST_F(FolderMonitorTest, AFailureOfTheHandlerIsReportedAndTheWatchGoesOn) {
  int n = 0;
  auto m = Monitor("m", [&n] {
    // Only the first call throws, so the entry at 1000 ms shows that both the loop and the watch
    // survived it.
    if (++n == 1) throw std::runtime_error("I/O error 28");
  });
  m->SetFolderName("/repo/S36");
  m->SetActive(true);
  folders_.Change("/repo/S36/a");
  clock_.RunFor(Millis(1000));
  folders_.Change("/repo/S36/b");
  clock_.RunFor(Millis(1000));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"m@0", "failure I/O error 28", "m@1000"}));
  EXPECT_TRUE(m->Active());
}

TEST_F(FolderMonitorTest, AnEndedWatchEndsQuietlyAndActiveStaysTrue) {
  auto m = Monitor("m");
  m->SetFolderName("/repo/S36");
  m->SetActive(true);
  folders_.RemoveDirectory("/repo/S36");
  clock_.RunFor(Millis(1000));
  folders_.AddDirectory("/repo/S36");
  folders_.Change("/repo/S36/a");
  // Active is still true, so this call changes nothing, and the folder's return does not revive
  // the ended watch.
  m->SetActive(true);
  clock_.RunFor(Millis(1000));
  EXPECT_TRUE(m->Active());
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(folders_.ActiveWatches("/repo/S36"), 0);
}

TEST_F(FolderMonitorTest, DestroyedWhileItsThreadWaits) {
  auto m = Monitor("m");
  m->SetFolderName("/repo/S36");
  m->SetActive(true);
  clock_.RunFor(Millis(1000));
  const int threads = clock_.AttachedThreads();
  m.reset();
  EXPECT_EQ(folders_.ActiveWatches("/repo/S36"), 0);
  // Lets the monitor's thread leave the clock before the threads are counted again.
  clock_.RunFor(Millis(0));
  EXPECT_EQ(clock_.AttachedThreads(), threads - 1);
  folders_.Change("/repo/S36/a");
  clock_.RunFor(Millis(1000));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(FolderMonitorTest, DestroyedWhileItsChangeWaitsForTheLoop) {
  // The other monitor's handler holds the loop; this one's change waits.
  auto busy = Monitor("busy", Busy(Millis(60000)));
  busy->SetFolderName("/repo/SCRIPTS/S36");
  busy->SetActive(true);
  auto m = Monitor("m");
  m->SetFolderName("/repo/S36");
  m->SetActive(true);
  folders_.Change("/repo/SCRIPTS/S36/a");
  clock_.RunFor(Millis(1000));
  folders_.Change("/repo/S36/b");
  clock_.RunFor(Millis(1000));
  // The destructor waits, on the clock, until the loop has taken the change
  // (and dropped it, the monitor being gone).
  StartClockThread(clock_, [&] { m.reset(); });
  // The destructor waits on simulated time, so it runs on a thread of its own while this one moves
  // the clock past 60000 ms, when the busy handler frees the loop.
  clock_.RunFor(Millis(5 * 60000));
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(Calls(), std::vector<std::string>{"busy@0"});
}

}  // namespace
}  // namespace cvb
