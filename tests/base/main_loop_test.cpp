#include "base/main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness/sim_clock.h"

namespace cvb {
namespace {

using namespace std::chrono_literals;
using test::SimClock;
using Strings = std::vector<std::string>;

std::int64_t Ms(MonoTime t) { return t.time_since_epoch().count(); }

// What happened, in order, with the simulated time it happened at.  Also
// checks that no two handlers ever overlap.
class Journal {
 public:
  explicit Journal(Clock& clock) : clock_(clock) {}
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(what + "@" + std::to_string(Ms(clock_.Now())));
  }
  Strings Entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  // Marks a handler as running for its scope; a second one at once is a fault.
  class Handler {
   public:
    explicit Handler(Journal& j) : j_(j) {
      if (j_.in_handler_.exchange(true)) j_.overlaps_++;
    }
    ~Handler() { j_.in_handler_ = false; }

   private:
    Journal& j_;
  };
  int Overlaps() const { return overlaps_; }

 private:
  Clock& clock_;
  std::mutex mutex_;
  Strings entries_;
  std::atomic<bool> in_handler_{false};
  std::atomic<int> overlaps_{0};
};

class MainLoopTest : public ::testing::Test {
 protected:
  ~MainLoopTest() override {
    // Unwinds the loop and helper threads before anything they use goes; the
    // loop's thread is joined, so that none is still ending when the test
    // program exits (Windows ends a process's threads where they stand).
    clock_.Shutdown();
    loop_thread_.reset();
    EXPECT_EQ(journal_.Overlaps(), 0);
  }

  void StartLoop() {
    loop_thread_ = std::make_unique<ClockThread>(clock_, [this] {
      loop_.Run();
      journal_.Add("run returned");
    });
  }
  // A handler that records its tick under `name`.
  std::function<void()> Tick(const std::string& name) {
    return [this, name] {
      Journal::Handler h(journal_);
      journal_.Add(name);
    };
  }
  // A handler that records its tick and then sleeps `busy` on the loop thread.
  std::function<void()> BusyTick(const std::string& name, Millis busy) {
    return [this, name, busy] {
      Journal::Handler h(journal_);
      journal_.Add(name);
      clock_.Sleep(busy);
      journal_.Add(name + " end");
    };
  }
  void RunTo(std::int64_t ms) { clock_.RunFor(Millis(ms) - clock_.Elapsed()); }

  SimClock clock_;
  Journal journal_{clock_};
  Strings failures_;  // written on the loop thread, read when it is blocked
  MainLoop loop_{clock_, [this](const std::string& m) { failures_.push_back(m); }};
  std::unique_ptr<ClockThread> loop_thread_;
};

// ---------------------------------------------------------------------------
// Timer transitions: a timer made at t=0, changes at given times, the ticks
// that follow until `until`.

struct Change {
  std::int64_t at;
  enum Kind { kInterval, kEnabled } kind;
  std::int64_t value;  // interval in ms, or 0/1 for Enabled
};

struct TransitionCase {
  const char* name;
  std::int64_t interval;
  bool enabled;
  std::vector<Change> changes;
  std::int64_t until;
  Strings ticks;
  bool disables_itself = false;
  bool change_at_tick = false;  // a change falls on the very time of a tick
};

enum class From { kTestThread, kLoopThread, kOtherThread };

class TimerTransitionTest : public MainLoopTest,
                            public ::testing::WithParamInterface<std::tuple<TransitionCase, From>> {
};

TEST_P(TimerTransitionTest, TicksAsExpected) {
  const auto& [c, from] = GetParam();
  std::unique_ptr<Timer> timer;
  timer = std::make_unique<Timer>(loop_, Millis(c.interval), c.enabled, [&] {
    journal_.Add("tick");
    if (c.disables_itself) timer->SetEnabled(false);
  });
  StartLoop();

  auto apply = [&](const Change& ch) {
    if (ch.kind == Change::kInterval) {
      timer->SetInterval(Millis(ch.value));
    } else {
      timer->SetEnabled(ch.value != 0);
    }
  };
  if (from == From::kOtherThread) {
    StartClockThread(clock_, [&] {
      for (const Change& ch : c.changes) {
        clock_.Sleep(Millis(ch.at) - clock_.Elapsed());
        apply(ch);
      }
    });
  } else {
    for (const Change& ch : c.changes) {
      RunTo(ch.at);
      if (from == From::kLoopThread) {
        ASSERT_TRUE(loop_.Send([&] { apply(ch); }));
      } else {
        apply(ch);
      }
    }
  }
  RunTo(c.until);
  Strings expected;
  for (const auto& t : c.ticks) expected.push_back("tick@" + t);
  EXPECT_EQ(journal_.Entries(), expected);
  // The getters show the last values set.
  std::int64_t interval = c.interval;
  bool enabled = c.enabled;
  for (const Change& ch : c.changes) {
    if (ch.kind == Change::kInterval) {
      interval = ch.value;
    } else {
      enabled = ch.value != 0;
    }
  }
  if (!c.disables_itself) {
    EXPECT_EQ(timer->Interval(), Millis(interval));
    EXPECT_EQ(timer->Enabled(), enabled);
  }
}

const TransitionCase kTransitions[] = {
    {"Runs on its grid", 1000, true, {}, 3500, {"1000", "2000", "3000"}},
    {"SameIntervalLeavesPeriodAlone",
     1000,
     true,
     {{500, Change::kInterval, 1000}},
     3500,
     {"1000", "2000", "3000"}},
    {"EnablingEnabledTimerLeavesPeriodAlone",
     1000,
     true,
     {{500, Change::kEnabled, 1}, {1700, Change::kEnabled, 1}},
     3500,
     {"1000", "2000", "3000"}},
    {"DisablingDisabledTimerChangesNothing", 1000, false, {{500, Change::kEnabled, 0}}, 3500, {}},
    {"NewIntervalRearmsOneFullIntervalLater",
     1000,
     true,
     {{500, Change::kInterval, 2000}},
     7000,
     {"2500", "4500", "6500"}},
    {"ShorterIntervalRearmsFromChange",
     1000,
     true,
     {{1900, Change::kInterval, 300}},
     2600,
     {"1000", "2200", "2500"}},
    {"IntervalChangeAtTickTimeComesAfterTheTick",
     1000,
     true,
     {{1000, Change::kInterval, 1500}},
     4100,
     {"1000", "2500", "4000"},
     false,
     true},
    {"DisableStops", 1000, true, {{1500, Change::kEnabled, 0}}, 5000, {"1000"}},
    {"EnableArmsFromTheChange",
     1000,
     false,
     {{700, Change::kEnabled, 1}},
     3800,
     {"1700", "2700", "3700"}},
    {"DisableThenEnableRearms",
     1000,
     true,
     {{1200, Change::kEnabled, 0}, {1500, Change::kEnabled, 1}},
     3600,
     {"1000", "2500", "3500"}},
    {"IntervalChangeWhileDisabledDoesNotArm",
     1000,
     false,
     {{500, Change::kInterval, 300}},
     3000,
     {}},
    {"DisabledTimerGetsNewIntervalWhenEnabled",
     1000,
     false,
     {{500, Change::kInterval, 300}, {600, Change::kEnabled, 1}},
     1600,
     {"900", "1200", "1500"}},
    {"IntervalZeroNeverTicks",
     0,
     true,
     {{400, Change::kEnabled, 0}, {800, Change::kEnabled, 1}},
     5000,
     {}},
    {"IntervalFromZeroArms",
     0,
     true,
     {{400, Change::kInterval, 1000}},
     3500,
     {"1400", "2400", "3400"}},
    {"IntervalToZeroStops", 1000, true, {{1500, Change::kInterval, 0}}, 5000, {"1000"}},
    {"TickThatDisablesItselfIsRearmedByEnable",
     3000,
     true,
     {{5000, Change::kEnabled, 1}},
     12000,
     {"3000", "8000"},
     true},
    {"EnableWhileStillArmedChangesNothing",
     3000,
     true,
     {{1000, Change::kEnabled, 1}},
     12000,
     {"3000"},
     true},
};

std::string TransitionName(const ::testing::TestParamInfo<std::tuple<TransitionCase, From>>& info) {
  std::string name = std::get<0>(info.param).name;
  std::erase(name, ' ');
  switch (std::get<1>(info.param)) {
    case From::kTestThread:
      return name + "_FromTestThread";
    case From::kLoopThread:
      return name + "_FromLoopThread";
    case From::kOtherThread:
      return name + "_FromOtherThread";
  }
  return name;
}

// Every case with the changes made from the test thread, from the loop
// thread (through Send) and from a third thread; a change at the very time of
// a tick would race with the tick from a third thread, so that row is left
// out there.
std::vector<std::tuple<TransitionCase, From>> TransitionParams() {
  std::vector<std::tuple<TransitionCase, From>> params;
  for (const TransitionCase& c : kTransitions) {
    for (From from : {From::kTestThread, From::kLoopThread, From::kOtherThread}) {
      if (from == From::kOtherThread && c.change_at_tick) continue;
      params.emplace_back(c, from);
    }
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(Table, TimerTransitionTest, ::testing::ValuesIn(TransitionParams()),
                         TransitionName);

// ---------------------------------------------------------------------------

TEST_F(MainLoopTest, PeriodsThatRanOutWhileBusyGiveOneTickThenTheGrid) {
  Timer a(loop_, 1000ms, true, BusyTick("a", 0ms));
  Timer b(loop_, 700ms, true, Tick("b"));
  a.SetOnTimer([this, n = 0]() mutable {
    Journal::Handler h(journal_);
    journal_.Add("a");
    if (n++ == 0) clock_.Sleep(3500ms);  // b's periods end at 1400..4200, a's at 2000..4000
  });
  StartLoop();
  RunTo(6000);
  // When the loop is free at 4500, b (due since 1400) comes before a (due
  // since 2000); then both continue on their own grids.
  EXPECT_EQ(journal_.Entries(), (Strings{"b@700", "a@1000", "b@4500", "a@4500", "b@4900", "a@5000",
                                         "b@5600", "a@6000"}));
}

TEST_F(MainLoopTest, ReadyItemsAreServedInTheOrderTheyBecameDue) {
  Timer busy(loop_, 1000ms, true, BusyTick("busy", 2000ms));
  Timer late(loop_, 1400ms, true, Tick("late"));
  Timer early(loop_, 1100ms, true, Tick("early"));
  StartLoop();
  StartClockThread(clock_, [this] {
    clock_.Sleep(1200ms);
    loop_.Send([this] {
      Journal::Handler h(journal_);
      journal_.Add("sent");
    });
  });
  RunTo(3000);
  // Due at 1100, 1200, 1400 and 2000 (busy's own next period).
  EXPECT_EQ(journal_.Entries(), (Strings{"busy@1000", "busy end@3000", "early@3000", "sent@3000",
                                         "late@3000", "busy@3000"}));
}

TEST_F(MainLoopTest, SendFromAnotherThreadWaitsForTheRunningHandler) {
  Timer timer(loop_, 1000ms, true, BusyTick("tick", 2000ms));
  StartLoop();
  std::atomic<std::int64_t> returned_at{-1};
  StartClockThread(clock_, [&] {
    clock_.Sleep(1500ms);
    journal_.Add("send");
    const bool ran = loop_.Send([this] {
      Journal::Handler h(journal_);
      journal_.Add("sent work");
    });
    if (ran) returned_at = Ms(clock_.Now());
  });
  RunTo(3500);
  // The work waits for the running handler, then comes before the tick whose
  // period ran out later (at 2000) than the work was sent.
  EXPECT_EQ(journal_.Entries(),
            (Strings{"tick@1000", "send@1500", "tick end@3000", "sent work@3000", "tick@3000"}));
  EXPECT_EQ(returned_at, 3000);
}

TEST_F(MainLoopTest, SendCarriesTheFailureBackAndTheLoopGoesOn) {
  StartLoop();
  try {
    loop_.Send([] { throw std::runtime_error("Falha na pasta"); });
    ADD_FAILURE() << "Send did not raise";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Falha na pasta");
  }
  bool ran = false;
  EXPECT_TRUE(loop_.Send([&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(failures_.empty());
}

TEST_F(MainLoopTest, SendOnTheLoopThreadRunsInline) {
  Timer timer(loop_, 1000ms, true, [this] {
    journal_.Add("tick");
    EXPECT_TRUE(loop_.Send([this] { journal_.Add("inline"); }));
    journal_.Add("after send");
  });
  StartLoop();
  RunTo(1000);
  EXPECT_EQ(journal_.Entries(), (Strings{"tick@1000", "inline@1000", "after send@1000"}));
}

TEST_F(MainLoopTest, HandlerFailureIsReportedAndTimerKeepsTicking) {
  Timer timer(loop_, 1000ms, true, [this] {
    journal_.Add("tick");
    throw std::runtime_error("Erro no handler");
  });
  StartLoop();
  RunTo(3000);
  EXPECT_EQ(journal_.Entries(), (Strings{"tick@1000", "tick@2000", "tick@3000"}));
  EXPECT_EQ(failures_, (Strings{"Erro no handler", "Erro no handler", "Erro no handler"}));
  EXPECT_TRUE(timer.Enabled());
  EXPECT_EQ(timer.Interval(), 1000ms);
}

TEST_F(MainLoopTest, QuitDuringHandlerFinishesItThenRunReturns) {
  Timer timer(loop_, 1000ms, true, BusyTick("tick", 2000ms));
  Timer other(loop_, 1200ms, true, Tick("other"));
  StartLoop();
  std::atomic<int> send_result{-1};
  StartClockThread(clock_, [&] {
    clock_.Sleep(1300ms);
    send_result = loop_.Send([this] { journal_.Add("sent work"); }) ? 1 : 0;
  });
  RunTo(1500);
  loop_.Quit();
  EXPECT_FALSE(loop_.Send([this] { journal_.Add("after quit"); }));
  clock_.WaitForDetachedThreads();
  EXPECT_EQ(journal_.Entries(), (Strings{"tick@1000", "tick end@3000", "run returned@3000"}));
  EXPECT_EQ(send_result, 0);
}

TEST_F(MainLoopTest, QuitBeforeRunReturnsAtOnce) {
  Timer timer(loop_, 10ms, true, Tick("tick"));
  loop_.Quit();
  loop_.Run();
  EXPECT_TRUE(journal_.Entries().empty());
}

TEST_F(MainLoopTest, TimerMayBeDestroyedInItsOwnHandlerAndAfterTheLoop) {
  std::unique_ptr<Timer> self;
  self = std::make_unique<Timer>(loop_, 1000ms, true, [&] {
    journal_.Add("self");
    self.reset();
  });
  StartLoop();
  RunTo(3500);
  EXPECT_EQ(journal_.Entries(), (Strings{"self@1000"}));

  auto loop = std::make_unique<MainLoop>(clock_, nullptr);
  Timer orphan(*loop, 1000ms, true, [] {});
  loop.reset();
  orphan.SetInterval(500ms);
  orphan.SetEnabled(false);
  EXPECT_EQ(orphan.Interval(), 500ms);
  EXPECT_FALSE(orphan.Enabled());
}

TEST_F(MainLoopTest, LoopOnTheTestThreadEndsByQuitFromAHandler) {
  int n = 0;
  Timer timer(loop_, 250ms, true, [&] {
    if (++n == 4) loop_.Quit();
  });
  loop_.Run();
  EXPECT_EQ(n, 4);
  EXPECT_EQ(Ms(clock_.Now()), 1000);
}

}  // namespace
}  // namespace cvb
