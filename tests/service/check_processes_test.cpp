/*
 * Checks the text CheckProcesses prints about the two sibling programs for a given set of running
 * processes. Each case starts its images in order on the fake system, runs the check on the fake
 * platform and compares the whole output, so wording, line order and pids are all fixed.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "control/process_control.h"
#include "harness/service_on_fakes.h"
#include "service/check.h"

namespace cvb {
namespace {

struct CheckCase {
  const char* name;
  std::vector<std::string> images;  // started in this order, pids ascending from 1000
  std::string expected;
};

class CheckProcessesTest : public testing::TestWithParam<CheckCase>,
                           protected test::ServiceOnFakes {};

TEST_P(CheckProcessesTest, ReportsTheSiblingsAsTheServiceFindsThem) {
  // The start order decides the pids: in FirstOfTwoIsShown, CVBACKUP.EXE is started second and
  // gets 1001, so the later CvBackup.exe with 1003 must not be the one shown.
  for (const std::string& image : GetParam().images) system_.StartProcess(image);
  std::ostringstream out;
  // The result is true even when neither program runs: an absent sibling is reported, not counted
  // as a failed check.
  EXPECT_TRUE(CheckProcesses(platform_, out));
  EXPECT_EQ(out.str(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, CheckProcessesTest,
    testing::Values(
        CheckCase{"NothingRuns",
                  {"init", "bash"},
                  "CvBackup.exe: not running\nCvClienteServidor.exe: not running\n"},
        CheckCase{"BothRun",
                  {"init", "CvBackup.exe", "CvClienteServidor.exe"},
                  "CvBackup.exe: running (pid 1001)\nCvClienteServidor.exe: running (pid 1002)\n"},
        // The backup service is found in any letter case, the application
        // server only under its exact name.
        CheckCase{"OtherLetterCase",
                  {"cvbackup.exe", "CVCLIENTESERVIDOR.EXE"},
                  "CvBackup.exe: running (pid 1000)\nCvClienteServidor.exe: not running\n"},
        CheckCase{
            "FirstOfTwoIsShown",
            {"CvClienteServidor.exe", "CVBACKUP.EXE", "CvClienteServidor.exe", "CvBackup.exe"},
            "CvBackup.exe: running (pid 1001)\nCvClienteServidor.exe: running (pid 1000)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cvb
