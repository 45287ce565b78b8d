// The randomized simulation: each case number generates a run of simulated
// days with random events and faults (events.cpp has the table) through the
// real service object, main loop and nightly thread on the simulated clock,
// and the invariants (world.cpp) are checked after every step.
//
//   build/release/sim_tests                      the fixed cases below and cases 1..256
//   CVB_SIM_CASES=5000 build/release/sim_tests   cases 1..5000 (CVB_SIM_FIRST_CASE moves the start)
//   CVB_SIM_CASE=1234 build/release/sim_tests    replays one case and prints what it drew

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "harness/sim_clock.h"
#include "simulation/events.h"
#include "simulation/world.h"

namespace cvb::test {
namespace {

// Case numbers that once found a fault; they run every time.
// 1: a request marked handled after a restart loop that failed before its
// start (the log and the backup database both failing); 10, 32: no nightly
// restart when the log failed at midnight (a night the simulation no longer
// judges); 24: the nightly restart stopped the application server and gave up
// before its start (the log failing; since mended in the nightly thread);
// 28, 31: a restart loop that stops each start of a slow service (the
// generator then made every service slow at some midnights, now only the
// application server).  Since sleeps and timers end late and the wall clock
// is set: 28, 46, 89: no nightly restart, the passes having stepped over the
// second 00:00:00 (after a short stall around midnight, by the lateness of
// the pauses alone, after the clock was set); 31: a midnight owed again after
// the clock was set back over it, when the pass that took it had failed on
// the log (the judge's fault); 35: a restart ended by a log line that failed
// before its start, taken for one that ended with the old process id (the
// judge's fault).  Since the backup process can die in a task and the
// central server can trickle, the backup service absent for longer than the
// watchdog's longest period and its bound: 4, 8: a change that went on
// waiting for the task of a backup process killed meanwhile; 6: also with
// the flag left set by a backup process that died in its task; 7: the main
// thread held 120 s by each poll of a trickling central server (6, 7: the
// state report's look at the spent conversation escaping the poll to the
// event log).
const std::uint64_t kCasesThatFoundFaults[] = {1, 4, 6, 7, 8, 10, 24, 28, 31, 32, 35, 46, 89};

// Cases in the test command: kShards shards of kCasesPerShard, side by side under ctest -j.
constexpr int kShards = 4;
constexpr std::uint64_t kCasesPerShard = 64;

std::optional<std::uint64_t> EnvNumber(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::strtoull(text, nullptr, 10);
}

// Runs one case; returns an empty text when every invariant held, else the
// report with the command that replays it.
std::string RunCase(std::uint64_t case_number, bool verbose) {
  CaseRandom random(case_number);
  // Somewhere in the five hours before a midnight; 6 to 14 hours, or as many
  // days as CVB_SIM_DAYS says.
  const int minutes_before = static_cast<int>(random.Between(1, 300));
  const std::int64_t local_ms = (24 * 60 - minutes_before) * 60'000LL;
  const LocalTime begin = test::MakeLocalTime(2024, 3, 5, static_cast<int>(local_ms / 3'600'000),
                                              static_cast<int>(local_ms / 60'000 % 60), 0);
  const auto days = EnvNumber("CVB_SIM_DAYS");
  const std::int64_t hours = days ? static_cast<std::int64_t>(*days) * 24 : random.Between(6, 14);
  World world(begin, case_number);
  Scenario scenario(world, random);
  std::map<std::string, int> drawn;
  // A replay stops at the first violation, so that the trace shows its story.
  scenario.Run(hours * 3'600'000, drawn, verbose);

  std::ostringstream out;
  if (verbose) {
    out << "case " << case_number << ": " << world.Summary() << "\n";
    for (const auto& [name, n] : drawn) out << "  " << n << " x " << name << "\n";
  }
  if (world.violations().empty()) return verbose ? out.str() : std::string();
  out << "case " << case_number << " broke an invariant:\n";
  std::size_t shown = 0;
  for (const Violation& v : world.violations()) {
    if (++shown > 10) {
      out << "  ... " << world.violations().size() - 10 << " more\n";
      break;
    }
    out << "  at " << v.at_ms << " ms: " << v.what << "\n";
  }
  if (verbose) out << world.Trace(world.violations().front().at_ms - 15 * 60'000);
  out << "  " << world.Summary() << "\n  replay: CVB_SIM_CASE=" << case_number
      << " build/release/sim_tests\n";
  return out.str();
}

TEST(Simulation, CasesThatOnceFoundAFault) {
  if (EnvNumber("CVB_SIM_CASE")) GTEST_SKIP() << "replaying one case";
  for (const std::uint64_t n : kCasesThatFoundFaults) {
    const std::string report = RunCase(n, false);
    EXPECT_TRUE(report.empty()) << report;
  }
}

class RandomCases : public testing::TestWithParam<int> {};

TEST_P(RandomCases, KeepEveryInvariant) {
  if (const auto one = EnvNumber("CVB_SIM_CASE")) {
    if (GetParam() != 0) GTEST_SKIP() << "replaying case " << *one;
    const std::string report = RunCase(*one, true);
    std::cout << report;
    EXPECT_EQ(report.find("broke an invariant"), std::string::npos);
    return;
  }
  const std::uint64_t first = EnvNumber("CVB_SIM_FIRST_CASE").value_or(1);
  const std::uint64_t count = EnvNumber("CVB_SIM_CASES").value_or(kShards * kCasesPerShard);
  const auto began = std::chrono::steady_clock::now();
  int failures = 0, ran = 0;
  for (std::uint64_t n = first + static_cast<std::uint64_t>(GetParam()); n < first + count;
       n += kShards) {
    ++ran;
    const std::string report = RunCase(n, false);
    if (!report.empty()) {
      ADD_FAILURE() << report;
      if (++failures >= 5) break;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::cout << "shard " << GetParam() << ": " << ran << " cases in " << seconds << " s\n";
}

INSTANTIATE_TEST_SUITE_P(Shard, RandomCases, testing::Range(0, kShards));

}  // namespace
}  // namespace cvb::test
