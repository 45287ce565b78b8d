// The nightly thread asked to end, alone over a fake host on the simulated
// clock: its pause ends at once, a start that an attempt owes is issued, and
// the thread is joined.

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "harness/sim_clock.h"
#include "nightly/nightly_restart.h"

namespace cvb {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

// An application server that ignores every command (its pid never changes),
// and the commands it received as "<ms> <command>".
class StopRecordingHost : public NightlyHost {
 public:
  explicit StopRecordingHost(Clock& clock) : clock_(clock) {}
  std::uint32_t AppServerPid() override { return 100; }
  void StopAppServer() override { Note("stop"); }
  void StartAppServer() override { Note("start"); }
  void SetLOG(const std::string&, const std::string&) override {}
  bool ServiceStarted() const override { return true; }
  void ReportHandlerFailure(const std::string& message) override { Note("failure " + message); }
  Calls calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void Note(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::to_string(clock_.Now().time_since_epoch().count()) + " " + call);
  }
  Clock& clock_;
  mutable std::mutex mutex_;
  Calls calls_;
};

// The first pass reads midnight at 1000 and stops the server; the stop is
// asked for at `stop_at`.
struct NightlyStopCase {
  const char* name;
  std::int64_t stop_at;
  bool settle_first;  // as the service's stop does
  Calls calls;
};

class NightlyStop : public testing::TestWithParam<NightlyStopCase> {};

TEST_P(NightlyStop, TheThreadEndsAtOnceAndNoAttemptIsLeftOwingAStart) {
  const NightlyStopCase& c = GetParam();
  test::SimClock clock(test::MakeLocalTime(2024, 3, 5, 23, 59, 59));
  StopRecordingHost host(clock);
  // Spelled in full: a test program may also hold a fixture of this name.
  cvb::NightlyRestart restart(host, clock);
  {
    ClockThread thread(clock, [&] { restart.Run(); });
    clock.RunFor(Millis(c.stop_at));
    EXPECT_EQ(clock.AttachedThreads(), 2);
    if (c.settle_first) restart.SettleOwedStart();
    restart.RequestStop();
    thread.Join();
    EXPECT_EQ(clock.AttachedThreads(), 1);
    EXPECT_EQ(clock.Elapsed(), Millis(c.stop_at)) << "no time passed while it ended";
  }
  clock.RunFor(10min);
  EXPECT_EQ(host.calls(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    When, NightlyStop,
    testing::Values(
        NightlyStopCase{"BeforeMidnight", 500, false, {}},
        NightlyStopCase{"BetweenStopAndStart", 30000, false, {"1000 stop", "30000 start"}},
        NightlyStopCase{"BetweenStopAndStartSettled", 30000, true, {"1000 stop", "30000 start"}},
        NightlyStopCase{"AfterTheStart", 90000, false, {"1000 stop", "61000 start"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cvb
