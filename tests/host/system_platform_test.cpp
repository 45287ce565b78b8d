// The host core: the platform objects made from the pieces a platform layer
// hands in, and a piece that fails at the start (a service-control tool
// refused, the user's inotify instances used up).

#include "host/system_platform.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/identity.h"
#include "base/main_loop.h"
#include "harness/fakes.h"
#include "harness/plain_files.h"
#include "harness/still_clock.h"
#include "host/host_commands.h"
#include "service/UMain.h"

namespace cvb {
namespace {

// Builds a set of factories that return fakes, hands them to MakeSystemPlatform,
// StartSystemPlatform or CheckCommand, and checks where the objects, failure reports and exit
// codes end up. FakeParts supplies the working factories; a failure test overwrites one of them
// with a lambda that throws through this helper, and the thrown text must then turn up in the
// event log or on the error stream. The command-line tests need no platform: they pass recording
// lambdas to RunCommandLine and StatusCommand and compare what those left behind.
[[noreturn]] void Refuse(const std::string& part) { throw std::runtime_error(part + " refused"); }

// Pieces that make fakes, as a platform layer makes its own objects; each
// remembers the failure report it was handed.
class FakeParts {
 public:
  // The lambdas capture this object and build several fakes on its clock_, so it must outlive the
  // parts. known_folders is left unset, and the first test expects null for it in the finished
  // platform.
  PlatformParts Parts() {
    PlatformParts parts;
    // The report is kept so that a test can call it later, as a real object would on meeting a
    // failure. It holds nothing useful until the platform has been made, because only then does
    // the factory run.
    parts.services = [this](const Settings&, FailureReport report) {
      services_report = std::move(report);
      return std::make_unique<test::FakeSystem>(clock_);
    };
    // A new clock, separate from the clock_ that the other fakes are built on.
    parts.clock = [](const Settings&) -> std::unique_ptr<Clock> {
      return std::make_unique<test::StillClock>();
    };
    parts.codec = [](const Settings&) { return std::make_unique<test::FakeCodec>(); };
    parts.regional = [] { return std::make_unique<test::FakeRegional>(); };
    parts.processes = [this] { return std::make_unique<test::FakeSystem>(clock_); };
    parts.folders = [this](FailureReport report) {
      folders_report = std::move(report);
      return std::make_unique<test::FakeFolderWatcher>(clock_);
    };
    parts.firebird = [this](const Settings&) {
      return std::make_unique<test::FakeFirebird>(clock_);
    };
    parts.mysql = [](const Settings&) { return std::make_unique<test::FakeMySql>(); };
    parts.failure_source = "CvBackup_upt_test";
    parts.exe_dir = "/opt/cvb/";
    parts.path_separator = "/";
    // A plain pointer and not a factory: this object keeps ownership of the files.
    parts.files = &files_;
    return parts;
  }

  FailureReport services_report;
  FailureReport folders_report;

 private:
  test::StillClock clock_;
  test::PlainFiles files_;
};

TEST(SystemPlatform, HandsEveryObjectToTheServiceAndBorrowsTheEventLog) {
  FakeParts fake;
  test::FakeEventLog log;
  Settings settings;
  // Marks these settings, so the TimeScale check at the end can follow them into the platform.
  settings.TimeScale = 2.0;
  const auto sys = MakeSystemPlatform(fake.Parts(), settings, log);
  const Platform& p = sys->platform;
  // The log belongs to the test and the platform must point at that very object. The other pieces
  // are owned by sys, and the platform holds bare pointers to them that are good only while sys
  // lives.
  EXPECT_EQ(p.event_log, &log);
  EXPECT_EQ(p.clock, sys->clock.get());
  EXPECT_EQ(p.codec, sys->codec.get());
  EXPECT_EQ(p.regional, sys->regional.get());
  EXPECT_EQ(p.processes, sys->processes.get());
  EXPECT_EQ(p.services, sys->services.get());
  EXPECT_EQ(p.folders, sys->folders.get());
  EXPECT_EQ(p.firebird, sys->firebird.get());
  EXPECT_EQ(p.mysql, sys->mysql.get());
  EXPECT_EQ(p.known_folders, nullptr);  // this platform records none
  EXPECT_EQ(p.exe_dir, "/opt/cvb/");
  EXPECT_EQ(p.path_separator, "/");
  // Only checked for presence, since FakeParts keeps its files private.
  EXPECT_NE(p.files, nullptr);
  EXPECT_EQ(p.settings.TimeScale, 2.0);
}

TEST(SystemPlatform, FailuresTheObjectsMeetGoToTheEventLogUnderTheFailureSource) {
  FakeParts fake;
  test::FakeEventLog log;
  const auto sys = MakeSystemPlatform(fake.Parts(), Settings{}, log);
  // The stored reports are called after the start, with the text alone; the source in the entries
  // below has to come from parts.failure_source.
  fake.services_report("the tool could not be started");
  fake.folders_report("no watch left for /srv/updates");
  // A failure that escapes one of the service's handlers goes under the
  // same source (the executable's name, which the platform layer gives).
  MainLoop loop(*sys->platform.clock, [](const std::string&) {});
  TCorvaneSistemasBackup_upt service(sys->platform, loop);
  service.ReportHandlerFailure("a handler failed");
  const auto entries = log.Entries();
  // Fatal, because the checks below index three entries.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].source, "CvBackup_upt_test");
  EXPECT_EQ(entries[0].text, "the tool could not be started");
  EXPECT_EQ(entries[1].source, "CvBackup_upt_test");
  EXPECT_EQ(entries[1].text, "no watch left for /srv/updates");
  EXPECT_EQ(entries[2].source, "CvBackup_upt_test");
  EXPECT_EQ(entries[2].text, "a handler failed");
}

// Each piece in turn fails; whatever was made before it, the failure reaches
// the event log the host still holds, as a failed start.
struct FailingPart {
  // Must equal the text the case passes to Refuse, because the expected log entry is built from
  // it. The test's name is made from it too.
  const char* name;
  std::function<void(PlatformParts&)> break_it;
};

// googletest finds this overload by the type's namespace; without it a failing case would be shown
// as raw bytes.
void PrintTo(const FailingPart& part, std::ostream* os) { *os << part.name; }

class PartFailsAtTheStart : public testing::TestWithParam<FailingPart> {};

TEST_P(PartFailsAtTheStart, IsReportedAsAFailedStartAndTheEventLogStaysUsable) {
  FakeParts fake;
  PlatformParts parts = fake.Parts();
  GetParam().break_it(parts);
  test::FakeEventLog log;
  // The exception must not escape: the caller sees a null result, and the reason goes to the log.
  EXPECT_EQ(StartSystemPlatform(parts, Settings{}, log), nullptr);
  log.Error(kExecutableName, "a later report");
  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 2u);
  // A failed start is logged under the service's name, not under failure_source as later failures
  // are. For "code page" the text is "Service failed on start: code page refused".
  EXPECT_EQ(entries[0].source, kServiceName);
  EXPECT_EQ(entries[0].text,
            std::string("Service failed on start: ") + GetParam().name + " refused");
  EXPECT_EQ(entries[1].text, "a later report");
}

INSTANTIATE_TEST_SUITE_P(
    EveryPart, PartFailsAtTheStart,
    testing::Values(FailingPart{"service-control tool",
                                [](PlatformParts& p) {
                                  // The return type has to be spelled out: the body has no return
                                  // statement, so it would be deduced as void and not fit the
                                  // factory's type. Refuse is [[noreturn]], so no value is needed
                                  // after it.
                                  p.services =
                                      [](const Settings&,
                                         FailureReport) -> std::unique_ptr<ServiceControl> {
                                    Refuse("service-control tool");
                                  };
                                }},
                    FailingPart{"code page",
                                [](PlatformParts& p) {
                                  p.codec = [](const Settings&) -> std::unique_ptr<TextCodec> {
                                    Refuse("code page");
                                  };
                                }},
                    // The late step that used to crash the start: inotify_init1 fails
                    // with EMFILE once the user's instances are used up.
                    FailingPart{"folder watcher",
                                [](PlatformParts& p) {
                                  p.folders = [](FailureReport) -> std::unique_ptr<FolderWatcher> {
                                    Refuse("folder watcher");
                                  };
                                }},
                    FailingPart{"MySQL client library",
                                [](PlatformParts& p) {
                                  p.mysql = [](const Settings&) -> std::unique_ptr<MySqlClient> {
                                    Refuse("MySQL client library");
                                  };
                                }},
                    FailingPart{"known folders",
                                [](PlatformParts& p) {
                                  // FakeParts leaves this factory unset, so the case adds one
                                  // instead of replacing one.
                                  p.known_folders = []() -> std::unique_ptr<KnownFolders> {
                                    Refuse("known folders");
                                  };
                                }}),
    [](const testing::TestParamInfo<FailingPart>& info) {
      // Test names may not hold spaces or hyphens, so "service-control tool" becomes
      // "servicecontroltool". The cast is needed because isalnum is undefined for negative char
      // values.
      std::string name;
      for (const char c : std::string(info.param.name)) {
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
      }
      return name;
    });

TEST(CheckCommand, APartThatFailsIsShownOnTheErrorOutput) {
  FakeParts fake;
  PlatformParts parts = fake.Parts();
  parts.folders = [](FailureReport) -> std::unique_ptr<FolderWatcher> { Refuse("folder watcher"); };
  test::FakeEventLog log;
  std::ostringstream out, err;
  const auto load = [] { return LoadedSettings{Settings{}, "(defaults)"}; };
  // The exception's text comes out with a newline but without the "Service failed on start"
  // prefix, and standard output stays empty.
  EXPECT_EQ(CheckCommand(parts, load, log, out, err), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "folder watcher refused\n");
}

TEST(CheckCommand, SettingsThatAreRefusedAreShownOnTheErrorOutput) {
  FakeParts fake;
  test::FakeEventLog log;
  std::ostringstream out, err;
  // Here the loader itself throws, so CheckCommand has to catch its failures as well as those of
  // the parts.
  const auto load = []() -> LoadedSettings { Refuse("settings file"); };
  EXPECT_EQ(CheckCommand(fake.Parts(), load, log, out, err), 1);
  EXPECT_EQ(err.str(), "settings file refused\n");
}

// Each command of the command line runs its own switch, and only that one.
struct CommandCase {
  Command command;
  bool silent;
  bool json;
  // What the switch should record: its word plus any option, such as "install silent". The test's
  // name is derived from it.
  std::string ran;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.ran; }

class RunCommandLineCase : public testing::TestWithParam<CommandCase> {};

TEST_P(RunCommandLineCase, RunsTheSwitchOfTheCommand) {
  std::string ran;
  HostSwitches switches;
  // One switch serves both install and uninstall, told apart by the first flag, so the recorded
  // word shows whether the command was translated correctly.
  switches.install = [&](bool install, bool silent) {
    ran = std::string(install ? "install" : "uninstall") + (silent ? " silent" : "");
    return 3;
  };
  switches.check = [&] {
    ran = "check";
    return 3;
  };
  switches.version = [&] {
    ran = "version";
    return 3;
  };
  switches.status = [&](bool json) {
    ran = json ? "status json" : "status";
    return 3;
  };
  switches.run_service = [&] {
    ran = "service";
    return 3;
  };
  const CommandCase& c = GetParam();
  // Each switch returns 3, so a fixed 0 or 1 in place of the switch's own status would be noticed.
  EXPECT_EQ(RunCommandLine(CommandLine{c.command, c.silent, c.json}, switches), 3);
  EXPECT_EQ(ran, c.ran);
}

INSTANTIATE_TEST_SUITE_P(
    EveryCommand, RunCommandLineCase,
    testing::Values(CommandCase{Command::kInstall, false, false, "install"},
                    CommandCase{Command::kInstall, true, false, "install silent"},
                    CommandCase{Command::kUninstall, false, false, "uninstall"},
                    CommandCase{Command::kCheck, false, false, "check"},
                    CommandCase{Command::kVersion, false, false, "version"},
                    CommandCase{Command::kStatus, false, false, "status"},
                    CommandCase{Command::kStatus, false, true, "status json"},
                    CommandCase{Command::kRunService, false, false, "service"}),
    [](const testing::TestParamInfo<CommandCase>& info) {
      // Dropping the space turns "status json" into "statusjson", which is still distinct from
      // "status", as test names must be.
      std::string name;
      for (const char c : info.param.ran) {
        if (c != ' ') name += c;
      }
      return name;
    });

TEST(StatusCommand, WritesTheAnswerOrWhyThereIsNone) {
  std::string out, err;
  // The writers append, so text written in several pieces is still compared as a whole.
  const ConsoleWrite to_out = [&](const std::string& t) { out += t; };
  const ConsoleWrite to_err = [&](const std::string& t) { err += t; };
  // Echoes the request, so the output shows which question the json flag produced.
  const StatusAsk answers = [](std::string_view request, std::string& answer, std::string&) {
    answer = "asked: " + std::string(request) + "\n";
    return 0;
  };
  EXPECT_EQ(StatusCommand(true, answers, to_out, to_err), 0);
  EXPECT_EQ(out, "asked: status json\n");
  EXPECT_EQ(err, "");
  // Emptied because the writers append; the first answer would otherwise still be there.
  out.clear();
  const StatusAsk refuses = [](std::string_view, std::string&, std::string& error) {
    error = "The service is not running";
    return 3;
  };
  // The error text has no newline of its own, so StatusCommand must add one, while the answer
  // above, which ends in one, passes unchanged. The status 3 is handed on.
  EXPECT_EQ(StatusCommand(false, refuses, to_out, to_err), 3);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "The service is not running\n");
}

}  // namespace
}  // namespace cvb
