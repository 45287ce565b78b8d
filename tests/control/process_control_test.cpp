#include "control/process_control.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "control/process_list.h"
#include "control/service_control.h"
#include "service/clock.h"

namespace cvb {
namespace {

using Entries = std::vector<std::pair<std::uint32_t, std::string>>;

// A fixed list of processes that counts the entries it hands out and can
// fail after a number of them.
class ListOf : public ProcessList {
 public:
  explicit ListOf(Entries entries) : entries_(std::move(entries)) {}
  void FailAfter(int n) { fail_after_ = n; }
  int visited() const { return visited_; }

  void Walk(const std::function<bool(std::uint32_t, std::string_view)>& visit) override {
    visited_ = 0;
    for (const auto& [pid, image] : entries_) {
      if (visited_ == fail_after_) throw std::runtime_error("snapshot entry unreadable");
      ++visited_;
      if (!visit(pid, image)) return;
    }
  }

 private:
  Entries entries_;
  int visited_ = 0;
  int fail_after_ = -1;
};

struct LookupCase {
  const char* name;
  Entries processes;
  const char* wanted;
  bool running;               // IsRunningProcess
  std::uint32_t first_found;  // FindRunningProcess
  std::uint32_t pid;          // GetPID
};

class ProcessLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(ProcessLookup, FindsAsTheServiceLooks) {
  const LookupCase& c = GetParam();
  ListOf list(c.processes);
  EXPECT_EQ(IsRunningProcess(list, c.wanted), c.running);
  EXPECT_EQ(list.visited(), static_cast<int>(c.processes.size())) << "every entry is visited";
  EXPECT_EQ(FindRunningProcess(list, c.wanted), c.first_found);
  EXPECT_EQ(GetPID(list, c.wanted), c.pid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessLookup,
    testing::Values(
        LookupCase{"NoProcesses", {}, "CvBackup.exe", false, 0, 0},
        LookupCase{"NoMatch", {{1, "init"}, {40, "bash"}}, "CvBackup.exe", false, 0, 0},
        LookupCase{"SmallLettersFindMixedCase",
                   {{1, "init"}, {40, "CvBackup.exe"}},
                   "cvbackup.exe",
                   true,
                   40,
                   0},
        LookupCase{
            "MixedCaseFindsSmallLetters", {{40, "cvbackup.exe"}}, "CvBackup.exe", true, 40, 0},
        LookupCase{"ExactName", {{7, "CvBackup.exe"}}, "CvBackup.exe", true, 7, 7},
        LookupCase{"AppServerInOtherCaseIsNotItsPid",
                   {{9, "cvclienteservidor.exe"}},
                   "CvClienteServidor.exe",
                   true,
                   9,
                   0},
        LookupCase{"FirstListedOfTwoWins",
                   {{3, "CvClienteServidor.exe"}, {5, "CvClienteServidor.exe"}},
                   "CvClienteServidor.exe",
                   true,
                   3,
                   3},
        LookupCase{
            "AccentedCapitalIsNotItsSmallLetter", {{4, "Ação.exe"}}, "AÇÃO.EXE", false, 0, 0},
        LookupCase{"AccentedLettersComparedUnchanged", {{4, "Ação.exe"}}, "aÇãO.exe", false, 0, 0},
        LookupCase{"OnlyAsciiLettersFolded", {{4, "Ação.exe"}}, "AçãO.EXE", true, 4, 0},
        LookupCase{"LongerNameIsNoMatch",
                   {{4, "CvBackup.exe.old"}, {5, "XCvBackup.exe"}},
                   "CvBackup.exe",
                   false,
                   0,
                   0},
        LookupCase{"NameAfterTheLastSeparator",
                   {{6, "/opt/corvane/CvBackup.exe"}},
                   "cvbackup.exe",
                   true,
                   6,
                   0},
        LookupCase{
            "OrTheWholeName", {{6, "corvane/CvBackup.exe"}}, "CORVANE/cvbackup.exe", true, 6, 0}),
    [](const testing::TestParamInfo<LookupCase>& info) { return info.param.name; });

TEST(GetPID, StopsAtTheFirstMatch) {
  ListOf list({{3, "CvClienteServidor.exe"}, {5, "bash"}, {8, "CvClienteServidor.exe"}});
  EXPECT_EQ(GetPID(list, image::kAppServer), 3u);
  EXPECT_EQ(list.visited(), 1);
}

TEST(GetPID, FailingWalkGivesZero) {
  ListOf list({{3, "bash"}, {5, "CvClienteServidor.exe"}});
  list.FailAfter(1);
  EXPECT_EQ(GetPID(list, image::kAppServer), 0u);
}

TEST(GetPID, LetsClockShutdownThrough) {
  class ShutDownList : public ProcessList {
    void Walk(const std::function<bool(std::uint32_t, std::string_view)>&) override {
      throw ClockShutdown{};
    }
  } list;
  EXPECT_THROW(GetPID(list, image::kAppServer), ClockShutdown);
}

TEST(ServiceCommand, ParameterTextsOfEveryCommand) {
  EXPECT_EQ(ServiceCommandText(action::kStop, kBackupService), " stop CorvaneSistemasBackup");
  EXPECT_EQ(ServiceCommandText(action::kStart, kBackupService), " start CorvaneSistemasBackup");
  EXPECT_EQ(ServiceCommandText(action::kStop, kAppServerService),
            " stop CorvaneSistemasClientServer");
  EXPECT_EQ(ServiceCommandText(action::kStart, kAppServerService),
            " start CorvaneSistemasClientServer");
}

TEST(ServiceCommand, HandsActionAndServiceToTheTool) {
  struct Recorder : ServiceControl {
    std::vector<std::string> runs;
    void Run(const std::string& action, const std::string& service) override {
      runs.push_back(action + "|" + service);
    }
  } tool;
  RunServiceCommand(tool, action::kStop, kAppServerService);
  RunServiceCommand(tool, action::kStart, kAppServerService);
  EXPECT_EQ(tool.runs, (std::vector<std::string>{"stop|CorvaneSistemasClientServer",
                                                 "start|CorvaneSistemasClientServer"}));
}

}  // namespace
}  // namespace cvb
