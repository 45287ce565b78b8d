// How often the nightly restart misses a night when every pause of the
// nightly thread ends late by a fixed amount, as Sleep does on a machine whose
// timer ticks coarsely.  A measurement, not a check: disabled in the test
// command, run by hand:
//
//   CVB_NIGHTS=10000 CVB_OVERSHOOT_MS=15 build/release/unit_tests
//       --gtest_also_run_disabled_tests --gtest_filter='*MissedNights*'
//
// Each night the local clock is set to a random moment between 23:58 and
// 23:59 of a new date (so the passes meet midnight at a random fraction of a
// second) and the thread runs until a minute and a half past midnight.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

#include "harness/sim_clock.h"
#include "nightly/nightly_restart.h"

namespace cvb {
namespace {

using namespace std::chrono_literals;

// The application server as the nightly thread sees it: each start brings up
// a process with a new id, at once.
class CountingHost : public NightlyHost {
 public:
  std::uint32_t AppServerPid() override { return pid_; }
  void StopAppServer() override { ++stops_; }
  void StartAppServer() override { ++pid_; }
  void SetLOG(const std::string&, const std::string&) override {}
  bool ServiceStarted() const override { return true; }
  void ReportHandlerFailure(const std::string&) override {}
  int stops() const { return stops_; }

 private:
  std::atomic<std::uint32_t> pid_{100};
  std::atomic<int> stops_{0};
};

std::int64_t EnvOr(const char* name, std::int64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoll(text, nullptr, 10) : fallback;
}

TEST(NightlyMissedNights, DISABLED_RateWithOvershootingPauses) {
  const std::int64_t nights = EnvOr("CVB_NIGHTS", 10000);
  const Millis overshoot(EnvOr("CVB_OVERSHOOT_MS", 15));
  std::mt19937_64 random(static_cast<std::uint64_t>(EnvOr("CVB_SEED", 1)));

  test::SimClock clock(test::MakeLocalTime(2024, 1, 1, 23, 58, 0));
  clock.SetOvershoot([overshoot](Millis, MonoTime) { return overshoot; });
  CountingHost host;
  NightlyRestart restart(host, clock);
  StartClockThread(clock, [&] { restart.Run(); });

  const std::int64_t first_night = test::LocalMillis(test::MakeLocalTime(2024, 1, 2, 0, 0, 0));
  constexpr std::int64_t kDay = 86'400'000;
  std::int64_t missed = 0;
  for (std::int64_t night = 0; night < nights; ++night) {
    const std::int64_t midnight = first_night + night * kDay;
    const std::int64_t before =
        std::uniform_int_distribution<std::int64_t>(60'000, 120'000)(random);
    clock.SetLocalTime(test::FromLocalMillis(midnight - before));
    const int stops = host.stops();
    const bool restarted =
        clock.RunUntil([&] { return host.stops() > stops; }, Millis(before + 90'000));
    if (restarted) {
      clock.RunFor(130s + 3 * overshoot);  // the restart's attempt ends
    } else {
      ++missed;
    }
  }
  clock.Shutdown();
  std::cout << "missed " << missed << " of " << nights << " nights ("
            << 100.0 * static_cast<double>(missed) / static_cast<double>(nights)
            << " %) with every pause " << overshoot.count() << " ms late\n";
  RecordProperty("missed", std::to_string(missed));
}

}  // namespace
}  // namespace cvb
