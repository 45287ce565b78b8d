// The nightly restart of the application server, as timelines on the
// simulated clock with the fake process list and service-control tool.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "clients/fleet_report_statement.h"
#include "control/process_control.h"
#include "harness/service_on_fakes.h"

namespace cvb {
namespace {

using namespace std::chrono_literals;
using test::LogLine;
using test::MakeLocalTime;

const std::vector<std::string> kNightlyOperations = {"Parando SrvApl da Corvane Sistemas",
                                                     "Reiniciando SrvApl da Corvane Sistemas"};

LogLine Stopping(const std::string& time, int attempt) {
  return {"Parando SrvApl da Corvane Sistemas",
          "Loop de Tentaiva " + std::to_string(attempt) + "º de reinicialização do SrvApl.", time};
}
LogLine Starting(const std::string& time) {
  return {"Reiniciando SrvApl da Corvane Sistemas",
          "Loop de Tentaiva de reinicialização do SrvApl.", time};
}

// A command the tool received, as NightlyRestartTest::Commands() shows it.
std::string Stop(std::int64_t at) {
  return std::to_string(at) + " stop CorvaneSistemasClientServer";
}
std::string Start(std::int64_t at) {
  return std::to_string(at) + " start CorvaneSistemasClientServer";
}

class NightlyRestartTest : public testing::Test, protected test::ServiceOnFakes {
 protected:
  NightlyRestartTest() { system_.AddService(kAppServerService, image::kAppServer); }

  // The commands the tool received, as "<elapsed ms> <action> <service>".
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const auto& c : system_.Commands()) {
      out.push_back(std::to_string(c.at.time_since_epoch().count()) + " " + c.action + " " +
                    c.service);
    }
    return out;
  }
  std::vector<LogLine> NightlyLog() const { return LogLines(kNightlyOperations); }
};

// The first pass comes 1000 ms after the start; at 23:59:55 the fifth pass
// reads 00:00:00.  The server gets a new pid from the first attempt.
TEST_F(NightlyRestartTest, OneAttemptWhenTheServerComesBackWithANewPid) {
  const std::uint32_t old_pid = system_.StartProcess(image::kAppServer);
  clock_.SetLocalTime(MakeLocalTime(2024, 3, 5, 23, 59, 55));
  StartService();
  clock_.RunFor(10min);

  EXPECT_EQ(Commands(), (std::vector<std::string>{Stop(5000), Start(65000)}));
  const std::vector<std::uint32_t> pids = system_.Pids(image::kAppServer);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_NE(pids[0], old_pid);
  EXPECT_EQ(NightlyLog(), (std::vector<LogLine>{Stopping("00:00:00", 1), Starting("00:01:00")}));
  EXPECT_TRUE(events_.Entries().empty());
}

// The restart that completed is noted for the state report: when it began
// (midnight, 5 s after the start), its attempts and the new pid.
TEST_F(NightlyRestartTest, TheCompletedRestartIsNotedForTheReport) {
  system_.StartProcess(image::kAppServer);
  clock_.SetLocalTime(MakeLocalTime(2024, 3, 5, 23, 59, 55));
  StartService();
  const std::unique_ptr<FleetReportSource> source = MakeOwnReportSource(*svc_);
  EXPECT_FALSE(source->Current().since_nightly_restart.has_value());
  clock_.RunFor(10min);

  const FleetReport report = source->Current();
  const std::vector<std::uint32_t> pids = system_.Pids(image::kAppServer);
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_TRUE(report.since_nightly_restart.has_value());
  EXPECT_EQ(*report.since_nightly_restart, clock_.Now() - MonoTime(Millis(5000)));
  EXPECT_EQ(report.nightly_attempts, 1);
  EXPECT_EQ(report.nightly_new_pid, pids[0]);
}

// A server that is not installed (no process, starts do nothing) or that
// ignores stops (the same pid after every attempt): attempts follow one
// another exactly 120 s apart, numbered from 1, with no pass between them, so
// the clock is not read again.  ServiceStarted is read only once the restart
// is over: false here, it ends the thread then and not before.
struct StuckServer {
  const char* name;
  bool running_at_midnight;
  bool broken;    // ignores start
  bool stubborn;  // ignores stop
};

class NightlyRestartStuck : public NightlyRestartTest,
                            public testing::WithParamInterface<StuckServer> {};

TEST_P(NightlyRestartStuck, AttemptsGoOnUntilThePidChanges) {
  const StuckServer& s = GetParam();
  if (s.running_at_midnight) system_.StartProcess(image::kAppServer);
  system_.SetBroken(kAppServerService, s.broken);
  system_.SetStubborn(kAppServerService, s.stubborn);
  clock_.SetLocalTime(MakeLocalTime(2024, 3, 5, 23, 59, 59));
  StartService(/*started=*/false);
  clock_.RunFor(Millis(1000 + 3 * 120000 - 1));

  EXPECT_EQ(Commands(), (std::vector<std::string>{Stop(1000), Start(61000), Stop(121000),
                                                  Start(181000), Stop(241000), Start(301000)}));
  EXPECT_EQ(NightlyLog(), (std::vector<LogLine>{Stopping("00:00:00", 1), Starting("00:01:00"),
                                                Stopping("00:02:00", 2), Starting("00:03:00"),
                                                Stopping("00:04:00", 3), Starting("00:05:00")}));
  EXPECT_EQ(clock_.AttachedThreads(), 2) << "the thread is still restarting";

  // Mended, the server gets a new pid from the fourth attempt; then the pass
  // ends, reads ServiceStarted and the thread ends.
  system_.SetBroken(kAppServerService, false);
  system_.SetStubborn(kAppServerService, false);
  clock_.RunFor(10min);
  EXPECT_EQ(Commands().size(), 8u);
  EXPECT_EQ(Commands().back(), Start(421000));
  EXPECT_EQ(NightlyLog().size(), 8u);
  EXPECT_EQ(NightlyLog()[6], Stopping("00:06:00", 4));
  EXPECT_EQ(clock_.AttachedThreads(), 1) << "the thread ended";
}

INSTANTIATE_TEST_SUITE_P(Servers, NightlyRestartStuck,
                         testing::Values(StuckServer{"NotInstalled", false, true, false},
                                         StuckServer{"IgnoresStop", true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Which pass starts a restart.  Each pass pauses 1000 ms plus its lateness
// (`late`, one entry per pass from the first on, then 0), as a pause that
// overshoots does; `step_by` moves the local clock at `step_at` ms (a clock
// that is set, or skips or repeats midnight).  The restart begins on the first
// pass that finds midnight has come since the previous reading (the first
// pass: since the thread started), once for that midnight, as long as the
// reading is at most kMidnightBound (a minute) past it.  `stop_at` is when its
// stop command goes out; -1: no restart.
struct MidnightCase {
  const char* name;
  LocalTime start;
  std::vector<int> late;
  std::int64_t step_at;
  std::int64_t step_by;
  std::int64_t stop_at;
};

class NightlyMidnight : public NightlyRestartTest,
                        public testing::WithParamInterface<MidnightCase> {};

TEST_P(NightlyMidnight, RestartsOnThePassThatFindsMidnightHasCome) {
  const MidnightCase& c = GetParam();
  system_.StartProcess(image::kAppServer);
  std::size_t pass = 0;  // under the clock's lock
  clock_.SetOvershoot([&](Millis asked, MonoTime) {
    if (asked != 1000ms || pass >= c.late.size()) return 0ms;
    return Millis(c.late[pass++]);
  });
  clock_.SetLocalTime(c.start);
  StartService();
  if (c.step_by != 0) {
    clock_.RunFor(Millis(c.step_at));
    clock_.ShiftLocalTime(Millis(c.step_by));
  }
  clock_.RunFor(10min);
  clock_.SetOvershoot(nullptr);  // `pass` goes before the clock
  if (c.stop_at < 0) {
    EXPECT_EQ(Commands(), std::vector<std::string>{});
  } else {
    EXPECT_EQ(Commands(), (std::vector<std::string>{Stop(c.stop_at), Start(c.stop_at + 60000)}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Passes, NightlyMidnight,
    testing::Values(
        // The first pass reads 00:00:00.000.
        MidnightCase{"AtMidnightSharp", MakeLocalTime(2024, 3, 5, 23, 59, 59, 0), {}, 0, 0, 1000},
        // The first pass reads 00:00:00.999.
        MidnightCase{
            "AtTheLastMillisecond", MakeLocalTime(2024, 3, 5, 23, 59, 59, 999), {}, 0, 0, 1000},
        // 23:59:59.999, then (2 ms late) 00:00:01.001: the second skipped, the
        // pass after it restarts.
        MidnightCase{"PassesStepOverMidnight",
                     MakeLocalTime(2024, 3, 5, 23, 59, 58, 999),
                     {0, 2},
                     0,
                     0,
                     2002},
        // 23:59:59.500, then a pass 40 s late: 00:00:40.500.
        MidnightCase{
            "LatePass", MakeLocalTime(2024, 3, 5, 23, 59, 58, 500), {0, 40000}, 0, 0, 42000},
        // ... then exactly a minute past midnight: still restarts.
        MidnightCase{"LatePassAtTheBound",
                     MakeLocalTime(2024, 3, 5, 23, 59, 58, 500),
                     {0, 59500},
                     0,
                     0,
                     61500},
        // ... then one millisecond more: too late, this night has no restart.
        MidnightCase{"LatePassJustOutsideTheBound",
                     MakeLocalTime(2024, 3, 5, 23, 59, 58, 500),
                     {0, 59501},
                     0,
                     0,
                     -1},
        // The service starts just after midnight or in the small hours: no
        // restart at once.
        MidnightCase{
            "StartedJustAfterMidnight", MakeLocalTime(2024, 3, 6, 0, 0, 0, 0), {}, 0, 0, -1},
        MidnightCase{"StartedAt3", MakeLocalTime(2024, 3, 6, 3, 0, 0, 0), {}, 0, 0, -1},
        // Started a moment before midnight, first pass after it.
        MidnightCase{"StartedJustBeforeMidnight",
                     MakeLocalTime(2024, 3, 5, 23, 59, 59, 900),
                     {},
                     0,
                     0,
                     1000},
        // 23:59:59.500, then the clock jumps an hour ahead: 01:00:00.500
        // (daylight saving that skips midnight).
        MidnightCase{"ClockSkipsMidnight",
                     MakeLocalTime(2024, 3, 5, 23, 59, 58, 500),
                     {},
                     1000,
                     3600000,
                     -1},
        // The clock is set 40 s forward over midnight: the next pass restarts.
        MidnightCase{"ClockSetForwardOverMidnight",
                     MakeLocalTime(2024, 3, 5, 23, 59, 30, 0),
                     {},
                     1500,
                     40000,
                     2000},
        // The restart at 00:00:00 has ended when the clock is set three minutes
        // back: midnight comes again, but it had its restart.
        MidnightCase{"ClockSetBackOverMidnightAfterItsRestart",
                     MakeLocalTime(2024, 3, 5, 23, 59, 59, 0),
                     {},
                     130000,
                     -180000,
                     1000},
        // Started at 00:00:05, the clock is then set 10 s back: midnight comes
        // after all, and had no restart yet.
        MidnightCase{"ClockSetBackOverMidnightBeforeItsRestart",
                     MakeLocalTime(2024, 3, 6, 0, 0, 5, 0),
                     {},
                     1500,
                     -10000,
                     5000}),
    [](const auto& info) { return std::string(info.param.name); });

// A clock set back past midnight after the first restart ended shows 00:00:00
// again the same night (as daylight saving that ends at midnight does): that
// midnight had its restart, and no second one follows.
TEST_F(NightlyRestartTest, MidnightTwiceInOneNightRestartsOnce) {
  system_.StartProcess(image::kAppServer);
  clock_.SetLocalTime(MakeLocalTime(2024, 3, 5, 23, 59, 59));
  StartService();
  clock_.RunFor(130000ms);  // the first restart ended at 121000 (00:02:00)
  clock_.SetLocalTime(MakeLocalTime(2024, 3, 5, 23, 59, 59, 500));
  clock_.RunFor(10min);

  EXPECT_EQ(Commands(), (std::vector<std::string>{Stop(1000), Start(61000)}));
  EXPECT_EQ(NightlyLog(), (std::vector<LogLine>{Stopping("00:00:00", 1), Starting("00:01:00")}));

  // The next midnight restarts as usual.
  clock_.SetLocalTime(MakeLocalTime(2024, 3, 6, 23, 59, 59));
  const std::int64_t night = clock_.Elapsed().count() + 1000;
  clock_.RunFor(10min);
  EXPECT_EQ(Commands(), (std::vector<std::string>{Stop(1000), Start(61000), Stop(night),
                                                  Start(night + 60000)}));
}

// A failure that escapes a pass is reported to the event log and the thread
// goes on: the next night restarts as usual.
TEST_F(NightlyRestartTest, FailedCommandIsReportedAndTheNextNightRestarts) {
  system_.StartProcess(image::kAppServer);
  clock_.SetLocalTime(MakeLocalTime(2024, 3, 5, 23, 59, 59));
  tool_.FailNext(1);
  StartService();
  clock_.RunFor(10min);
  EXPECT_TRUE(Commands().empty());
  ASSERT_EQ(events_.Entries().size(), 1u);
  EXPECT_EQ(events_.Entries()[0].source, kExecutableName);
  EXPECT_EQ(events_.Entries()[0].text, "service-control tool failed");

  clock_.SetLocalTime(MakeLocalTime(2024, 3, 6, 23, 59, 59));
  const std::int64_t night = clock_.Elapsed().count() + 1000;
  clock_.RunFor(10min);
  EXPECT_EQ(Commands(), (std::vector<std::string>{Stop(night), Start(night + 60000)}));
  EXPECT_EQ(events_.Entries().size(), 1u);
}

// The log file cannot be written when the line before the start command is
// due (here: a folder stands where the file should be).  The start that the
// attempt owes still goes out, so the server is not left stopped; the failure
// is reported and the next night restarts as usual.
TEST_F(NightlyRestartTest, FailedLogLineStillStartsTheServerAndIsReported) {
  const std::uint32_t old_pid = system_.StartProcess(image::kAppServer);
  clock_.SetLocalTime(MakeLocalTime(2024, 3, 5, 23, 59, 59));
  StartService();
  clock_.RunFor(30000ms);  // the stop command went out at 1000
  const std::filesystem::path kept = dir_ / "kept.txt";
  std::filesystem::rename(LogPath(), kept);
  std::filesystem::create_directory(LogPath());
  clock_.RunFor(10min);

  EXPECT_EQ(Commands(), (std::vector<std::string>{Stop(1000), Start(61000)}));
  ASSERT_EQ(events_.Entries().size(), 1u);
  EXPECT_EQ(events_.Entries()[0].source, kExecutableName);
  EXPECT_NE(events_.Entries()[0].text.find("LOG_CvBackup_upt.txt"), std::string::npos)
      << events_.Entries()[0].text;
  const std::vector<std::uint32_t> pids = system_.Pids(image::kAppServer);
  ASSERT_EQ(pids.size(), 1u) << "the application server runs again";
  EXPECT_NE(pids[0], old_pid);

  std::filesystem::remove(LogPath());
  std::filesystem::rename(kept, LogPath());
  clock_.SetLocalTime(MakeLocalTime(2024, 3, 6, 23, 59, 59));
  const std::int64_t night = clock_.Elapsed().count() + 1000;
  clock_.RunFor(10min);
  EXPECT_EQ(Commands(), (std::vector<std::string>{Stop(1000), Start(61000), Stop(night),
                                                  Start(night + 60000)}));
  EXPECT_EQ(system_.Pids(image::kAppServer).size(), 1u);
  EXPECT_EQ(NightlyLog(), (std::vector<LogLine>{Stopping("00:00:00", 1), Stopping("00:00:00", 1),
                                                Starting("00:01:00")}));
}

// A stop of the service at `stop_at` ms (the first pass reads midnight at
// 1000, the stop command goes out then and the start at 61000).  The stop
// handler issues the start an attempt owes, at once; after it no attempt
// issues a command, also when the server keeps its pid (another attempt would
// stop it again and leave it down when the process ends).
struct StopCase {
  const char* name;
  std::int64_t stop_at;
  bool stubborn;  // the server ignores stops: the pid never changes
  std::vector<std::string> commands;
};

class NightlyRestartStop : public NightlyRestartTest,
                           public testing::WithParamInterface<StopCase> {};

TEST_P(NightlyRestartStop, StopIssuesTheOwedStartAndNothingAfter) {
  const StopCase& c = GetParam();
  system_.StartProcess(image::kAppServer);
  system_.SetStubborn(kAppServerService, c.stubborn);
  clock_.SetLocalTime(MakeLocalTime(2024, 3, 5, 23, 59, 59));
  StartService();
  clock_.RunFor(Millis(c.stop_at));
  svc_->ServiceStop();
  clock_.RunFor(10min);
  EXPECT_EQ(Commands(), c.commands);
  EXPECT_EQ(system_.Pids(image::kAppServer).size(), 1u) << "the application server runs";
  EXPECT_TRUE(events_.Entries().empty());
}

INSTANTIATE_TEST_SUITE_P(
    When, NightlyRestartStop,
    testing::Values(StopCase{"BeforeMidnight", 500, false, {}},
                    StopCase{"BetweenStopAndStart", 30000, false, {Stop(1000), Start(30000)}},
                    StopCase{
                        "BetweenStopAndStartStubborn", 30000, true, {Stop(1000), Start(30000)}},
                    StopCase{"AfterTheStart", 90000, true, {Stop(1000), Start(61000)}}),
    [](const auto& info) { return std::string(info.param.name); });

// The stop joins the nightly thread: afterwards only the test's own thread
// takes part in the clock.
TEST_F(NightlyRestartTest, StopJoinsTheNightlyThread) {
  system_.StartProcess(image::kAppServer);
  StartService();
  clock_.RunFor(5s);
  EXPECT_EQ(clock_.AttachedThreads(), 2);
  svc_->ServiceStop();
  EXPECT_EQ(clock_.AttachedThreads(), 1);
}

// A stop before the service ever started the nightly thread (a start that
// failed) has nothing to settle.
TEST_F(NightlyRestartTest, StopWithoutNightlyThreadIssuesNothing) {
  svc_->ServiceStop();
  EXPECT_TRUE(Commands().empty());
}

}  // namespace
}  // namespace cvb
