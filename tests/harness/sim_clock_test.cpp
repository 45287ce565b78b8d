/*
 * Checks the simulated clock by running real threads on it and comparing the exact simulated times
 * at which they wake. The usual course is to start threads with StartClockThread, move time from
 * the test thread with RunFor or a similar call, and then read what they recorded, which is
 * settled because those calls return with the other threads blocked or gone. Threads that would
 * wait for ever are ended by Shutdown, and the two death tests provoke the clock's own aborts.
 */
#include "harness/sim_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cvb::test {
namespace {

using namespace std::chrono_literals;

std::int64_t Ms(MonoTime t) { return t.time_since_epoch().count(); }

// Things threads saw, with the simulated time they saw them at.
class Journal {
 public:
  // Has its own mutex because freshly started threads run side by side in real time. A call yields
  // an entry such as "due@500".
  void Add(std::string what, MonoTime at) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(what + "@" + std::to_string(Ms(at)));
  }
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

TEST(SimClock, TimeStandsStillWhileAnAttachedThreadRuns) {
  SimClock clock;
  std::atomic<std::int64_t> before{-1};
  std::atomic<std::int64_t> after{-1};
  StartClockThread(clock, [&] {
    before = Ms(clock.Now());
    // Real time passes while this thread runs; simulated time must not.
    std::this_thread::sleep_for(20ms);
    after = Ms(clock.Now());
    clock.Sleep(5000ms);
  });
  clock.RunFor(1000ms);
  EXPECT_EQ(before, 0);
  EXPECT_EQ(after, 0);
  EXPECT_EQ(Ms(clock.Now()), 1000);
  // The thread still sleeps until 5000 and is unwound here, because before and after are destroyed
  // ahead of the clock, whose destructor would come too late.
  clock.Shutdown();
}

// The threads may block in any order at the start, but the two 100 ms sleepers write equal
// entries, so the result is stable. At t = 200 the 200 ms sleeper comes first: it has waited since
// 0, the other two only since 100.
TEST(SimClock, WakesSleepersInDeadlineOrderAtTheirDeadlines) {
  SimClock clock;
  Journal journal;
  for (int d : {300, 100, 200, 100}) {
    StartClockThread(clock, [&clock, &journal, d] {
      clock.Sleep(Millis(d));
      journal.Add("slept " + std::to_string(d), clock.Now());
      clock.Sleep(Millis(d));
      journal.Add("slept " + std::to_string(d), clock.Now());
    });
  }
  clock.RunFor(1000ms);
  EXPECT_EQ(journal.Entries(),
            (std::vector<std::string>{"slept 100@100", "slept 100@100", "slept 200@200",
                                      "slept 100@200", "slept 100@200", "slept 300@300",
                                      "slept 200@400", "slept 300@600"}));
  EXPECT_EQ(Ms(clock.Now()), 1000);
  EXPECT_EQ(clock.AttachedThreads(), 1);
}

TEST(SimClock, RunForRunsWhatIsDueAtItsEndFirst) {
  SimClock clock;
  Journal journal;
  StartClockThread(clock, [&] {
    clock.Sleep(500ms);
    journal.Add("due", clock.Now());
  });
  // Both waits end at 500, whichever thread blocks first; the entry is there because RunFor yields
  // to waiters with the same deadline.
  clock.RunFor(500ms);
  EXPECT_EQ(journal.Entries(), std::vector<std::string>{"due@500"});
}

TEST(SimClock, UpdateWakesWaiterAndDeadlineEndsWait) {
  SimClock clock;
  Journal journal;
  bool flag = false;  // guarded by the clock's wait lock
  StartClockThread(clock, [&] {
    const bool got = clock.WaitUntil([&] { return flag; }, std::nullopt);
    journal.Add(got ? "flag" : "no flag", clock.Now());
    const bool again = clock.WaitUntil([] { return false; }, clock.Now() + 250ms);
    journal.Add(again ? "true" : "timed out", clock.Now());
  });
  clock.RunFor(400ms);
  EXPECT_TRUE(journal.Entries().empty());
  // Update only marks the waiter as runnable; the next RunFor lets it run. Time stays at 400 until
  // it blocks again, so its second wait ends at 400 + 250 = 650.
  clock.Update([&] { flag = true; });
  clock.RunFor(1000ms);
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"flag@400", "timed out@650"}));
}

TEST(SimClock, WaitWithPredicateAlreadyTrueOrDeadlinePassedReturnsAtOnce) {
  SimClock clock;
  // Blocking here would abort as a deadlock, since the only attached thread would wait without a
  // deadline.
  EXPECT_TRUE(clock.WaitUntil([] { return true; }, std::nullopt));
  EXPECT_FALSE(clock.WaitUntil([] { return false; }, clock.Now()));
  clock.Sleep(0ms);
  EXPECT_EQ(Ms(clock.Now()), 0);
}

TEST(SimClock, RunUntilStopsWhenConditionHoldsOrAtLimit) {
  SimClock clock;
  std::atomic<int> count{0};
  StartClockThread(clock, [&] {
    for (;;) {
      clock.Sleep(1000ms);
      ++count;
    }
  });
  EXPECT_TRUE(clock.RunUntil([&] { return count == 2; }, 10'000ms));
  EXPECT_EQ(Ms(clock.Now()), 2000);
  // The limit ends at 2000 + 2500 = 4500. Ticks at 3000 and 4000 bring count to 4; the next is due
  // at 5000, so the last step stops at the limit.
  EXPECT_FALSE(clock.RunUntil([&] { return count == 100; }, 2500ms));
  EXPECT_EQ(Ms(clock.Now()), 4500);
  EXPECT_EQ(count, 4);
  clock.Shutdown();
}

TEST(SimClock, ShutdownUnwindsEveryWaitAndWaitsForThreads) {
  SimClock clock;
  std::atomic<int> unwound{0};
  auto body = [&](bool with_deadline) {
    try {
      if (with_deadline) {
        clock.Sleep(Millis(1'000'000));
      } else {
        clock.WaitUntil([] { return false; }, std::nullopt);
      }
    } catch (const ClockShutdown&) {
      ++unwound;
      throw;
    }
  };
  StartClockThread(clock, [&] { body(true); });
  StartClockThread(clock, [&] { body(false); });
  // Gets both threads blocked first, so that Shutdown has to break waits in progress and not just
  // refuse new ones.
  clock.RunFor(10ms);
  clock.Shutdown();
  EXPECT_EQ(unwound, 2);
  EXPECT_EQ(clock.AttachedThreads(), 1);
  EXPECT_THROW(clock.Sleep(1ms), ClockShutdown);
  EXPECT_THROW(clock.RunFor(1ms), ClockShutdown);
  clock.Shutdown();  // idempotent
}

TEST(SimClock, WaitForDetachedThreadsLetsTimePass) {
  SimClock clock;
  std::atomic<bool> done{false};
  StartClockThread(clock, [&] {
    clock.Sleep(60'000ms);
    done = true;
  });
  // This wait has no deadline of its own, so time jumps to the sleeper's 60,000 and stays there
  // once it detaches.
  clock.WaitForDetachedThreads();
  EXPECT_TRUE(done);
  EXPECT_EQ(Ms(clock.Now()), 60'000);
}

TEST(SimClock, LocalTimeFollowsElapsedTimeAndShifts) {
  SimClock clock(MakeLocalTime(2024, 2, 28, 23, 59, 59, 500));
  LocalTime t = clock.LocalNow();
  EXPECT_EQ(t.weekday, 3);  // Wednesday
  // Crosses the leap day: 24 h lead to 02-29 23:59:59.500, and 600 ms more to 03-01 00:00:00.100,
  // a Friday.
  clock.RunFor(24h + 600ms);
  t = clock.LocalNow();
  EXPECT_EQ((std::vector<int>{t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond,
                              t.weekday}),
            (std::vector<int>{2024, 3, 1, 0, 0, 0, 100, 5}));

  clock.ShiftLocalTime(-1000ms);  // the wall clock repeats a second
  t = clock.LocalNow();
  EXPECT_EQ((std::vector<int>{t.day, t.hour, t.minute, t.second, t.millisecond}),
            (std::vector<int>{29, 23, 59, 59, 100}));
  EXPECT_EQ(Ms(clock.Now()), 86'400'600);

  clock.SetLocalTime(MakeLocalTime(2023, 12, 31, 23, 59, 58));
  clock.RunFor(2500ms);
  t = clock.LocalNow();
  EXPECT_EQ((std::vector<int>{t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond,
                              t.weekday}),
            (std::vector<int>{2024, 1, 1, 0, 0, 0, 500, 1}));
}

// Sleeps and timed waits end late by what the overshoot says; a wait woken by
// Update comes on time, and the test thread's RunFor is never late.
TEST(SimClock, OvershootMakesSleepsAndTimedWaitsEndLate) {
  SimClock clock;
  std::vector<std::pair<std::int64_t, std::int64_t>> asked;  // (asked, due), under the lock
  clock.SetOvershoot([&](Millis d, MonoTime due) {
    asked.emplace_back(d.count(), Ms(due));
    return d == 1000ms ? 15ms : -5ms;  // a negative one is taken as 0
  });
  Journal journal;
  bool flag = false;
  StartClockThread(clock, [&] {
    clock.Sleep(1000ms);
    journal.Add("slept", clock.Now());
    clock.Sleep(1000ms);
    journal.Add("slept", clock.Now());
    clock.WaitUntil([] { return false; }, clock.Now() + 500ms);
    journal.Add("timed out", clock.Now());
    clock.WaitUntil([&] { return flag; }, clock.Now() + 10s);
    journal.Add("woken", clock.Now());
  });
  // The first sleeps end at 1000 + 15 and 2015 + 15, and the timed wait at 2030 + 500 with its -5
  // taken as 0. RunFor ends at the same 2530 but lets the thread go first, so the last wait has
  // begun before the flag is set.
  clock.RunFor(2530ms);
  EXPECT_EQ(Ms(clock.Now()), 2530);
  clock.Update([&] { flag = true; });
  clock.WaitForDetachedThreads();
  EXPECT_EQ(journal.Entries(),
            (std::vector<std::string>{"slept@1015", "slept@2030", "timed out@2530", "woken@2530"}));
  // Four entries, one for each wait of the thread; RunFor never asks for an overshoot. Reading
  // without the lock works because the thread has detached.
  EXPECT_EQ(asked, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                       {1000, 1000}, {1000, 2015}, {500, 2530}, {10000, 12530}}));
}

TEST(SimClock, DefaultStart) {
  SimClock clock;
  const LocalTime t = clock.LocalNow();
  EXPECT_EQ((std::vector<int>{t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond,
                              t.weekday}),
            (std::vector<int>{2024, 3, 5, 14, 7, 9, 0, 2}));
}

TEST(SimClockDeathTest, DeadlockAbortsWithDiagnostic) {
  // This style runs the statement in a newly executed copy of the test binary, not a bare fork,
  // which suits a body that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SimClock clock;
        StartClockThread(clock, [&] { clock.WaitUntil([] { return false; }, std::nullopt); });
        clock.WaitForDetachedThreads();
      },
      "deadlock: every attached thread waits and none has a deadline");
}

TEST(SimClockDeathTest, BlockingOutsideTheClockIsReportedAsStall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SimClock clock;
        clock.SetStallLimit(200ms);
        clock.AttachThread();
        std::thread sleeper([&] {
          // Only one of two attached threads is blocked, since the test thread sits in join. Time
          // therefore stands still and no deadlock is seen; only the watchdog can notice, and the
          // line below is not reached.
          clock.Sleep(1000ms);
          clock.DetachThread();
        });
        sleeper.join();  // a real block: the sleeper's time never comes
      },
      "stall: nothing happened on the clock");
}

}  // namespace
}  // namespace cvb::test
