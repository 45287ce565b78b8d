/*
 * Checks ParseCommandLine against a table: each row holds the arguments and the command and flags
 * they must give, and runs as a test of its own. The rows want a switch to have one leading "/" or
 * "-" and to match whole, in any letter case; other arguments leave kRunService.
 */
#include "host/command_line.h"

#include <gtest/gtest.h>

namespace cvb {
namespace {

struct Case {
  // Becomes the end of the test's name, so it must be unique in the table and hold only letters,
  // digits or underscores.
  const char* name;
  std::vector<std::string> args;
  Command command;
  bool silent;
  // Last and with a default, so that only a row expecting true has to give it.
  bool json = false;
};

class CommandLineTest : public testing::TestWithParam<Case> {};

TEST_P(CommandLineTest, Parses) {
  const CommandLine line = ParseCommandLine(GetParam().args);
  EXPECT_EQ(line.command, GetParam().command);
  EXPECT_EQ(line.silent, GetParam().silent);
  // {"-STATUS", "/json"} must give true but {"/json"} alone false, whereas /silent counts even
  // without a command.
  EXPECT_EQ(line.json, GetParam().json);
}

// Where a row holds two commands, the expected one comes second: {"/version", "/check"} must give
// kCheck, so taking the first match would fail.
INSTANTIATE_TEST_SUITE_P(
    Switches, CommandLineTest,
    testing::Values(
        Case{"NoArguments", {}, Command::kRunService, false},
        Case{"SlashLower", {"/install"}, Command::kInstall, false},
        Case{"DashUpper", {"-INSTALL"}, Command::kInstall, false},
        Case{"MixedCase", {"/Install"}, Command::kInstall, false},
        Case{"NoLeadingMark", {"install"}, Command::kRunService, false},
        Case{"DoubleDash", {"--install"}, Command::kRunService, false},
        Case{"InstallWinsOverUninstall", {"/uninstall", "/install"}, Command::kInstall, false},
        Case{"Uninstall", {"-uninstall"}, Command::kUninstall, false},
        Case{"SilentInstall", {"/install", "/silent"}, Command::kInstall, true},
        Case{"SilentAlone", {"/SILENT"}, Command::kRunService, true},
        Case{"Check", {"/check"}, Command::kCheck, false},
        Case{"CheckDashAnyCase", {"-ChEcK"}, Command::kCheck, false},
        Case{"Version", {"/version"}, Command::kVersion, false},
        Case{"VersionDashUpper", {"-VERSION"}, Command::kVersion, false},
        Case{"VersionWithoutMark", {"version"}, Command::kRunService, false},
        Case{"InstallWinsOverVersion", {"/version", "/install"}, Command::kInstall, false},
        Case{"CheckWinsOverVersion", {"/version", "/check"}, Command::kCheck, false},
        Case{"EmptyArgument", {""}, Command::kRunService, false},
        Case{"MarkOnly", {"/"}, Command::kRunService, false},
        Case{"SwitchWithSuffix", {"/installx"}, Command::kRunService, false},
        Case{"Status", {"/status"}, Command::kStatus, false},
        Case{"StatusJson", {"-STATUS", "/json"}, Command::kStatus, false, true},
        Case{"JsonAlone", {"/json"}, Command::kRunService, false},
        Case{"CheckBeforeStatus", {"/status", "/check"}, Command::kCheck, false}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cvb
