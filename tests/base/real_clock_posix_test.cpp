#include "base/real_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace cvb {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

class RealClockScaleTest : public ::testing::TestWithParam<double> {};

// A wait that times out has always reached its deadline in program time, so
// that the main loop never finds its next timer not yet due and spins.
TEST_P(RealClockScaleTest, WaitEndsAtOrAfterItsDeadline) {
  RealClock clock(SystemWallClock(), GetParam());
  for (int i = 0; i < 20; ++i) {
    const MonoTime deadline = clock.Now() + Millis(1 + (i * 13) % 40);
    EXPECT_FALSE(clock.WaitUntil([] { return false; }, deadline));
    EXPECT_GE(clock.Now(), deadline);
  }
}

TEST_P(RealClockScaleTest, SleepLastsScaledTime) {
  RealClock clock(SystemWallClock(), GetParam());
  const Millis program = Millis(static_cast<long long>(30 / GetParam()));
  const auto real_start = Steady::now();
  const MonoTime start = clock.Now();
  clock.Sleep(program);
  EXPECT_GE(clock.Now() - start, program);
  EXPECT_GE(Steady::now() - real_start, 29ms);
}

INSTANTIATE_TEST_SUITE_P(Scales, RealClockScaleTest, ::testing::Values(1.0, 0.37, 0.1, 0.003));

TEST(RealClock, UpdateWakesWaiter) {
  RealClock clock(SystemWallClock());
  bool flag = false;  // guarded by the clock's wait lock
  bool woke = false;
  std::thread waiter([&] { woke = clock.WaitUntil([&] { return flag; }, clock.Now() + 60'000ms); });
  std::this_thread::sleep_for(5ms);
  const auto real_start = Steady::now();
  clock.Update([&] { flag = true; });
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_LT(Steady::now() - real_start, 10s);
}

// With a time scale, the time of day runs faster from the clock's creation.
TEST(RealClock, ScaledLocalTimeRunsFaster) {
  RealClock clock(SystemWallClock(), 0.001);
  auto seconds_of_day = [](const LocalTime& t) { return t.hour * 3600 + t.minute * 60 + t.second; };
  const int before = seconds_of_day(clock.LocalNow());
  clock.Sleep(60'000ms);  // 60 ms of real time
  const int passed = (seconds_of_day(clock.LocalNow()) - before + 86400) % 86400;
  EXPECT_GE(passed, 59);
  EXPECT_LE(passed, 120);
}

TEST(RealClock, OutOfRangeScaleMeansRealTime) {
  for (double scale : {0.0, -1.0, 2.0}) {
    RealClock clock(SystemWallClock(), scale);
    const auto real_start = Steady::now();
    clock.Sleep(20ms);
    EXPECT_GE(Steady::now() - real_start, 20ms) << scale;
  }
}

}  // namespace
}  // namespace cvb
