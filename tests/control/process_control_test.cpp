/*
 * Checks how running programs are found by image name: which names match, whose processes count,
 * and how IsRunningProcess reuses the entry it found last time. ListOf feeds the lookups a fixed
 * list and counts walks, single looks and questions about rights, so the tests pin down the work
 * done as well as the answer. The history cases instead play starts, kills and questions against
 * one FakeSystem, where a remembered process id can go stale between two questions. The remaining
 * tests cover the default single look, lists that throw while being walked, and the handing of
 * service commands to the tool.
 */
#include "control/process_control.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "control/process_list.h"
#include "control/service_control.h"
#include "harness/fakes.h"
#include "harness/sim_clock.h"

namespace cvb {
namespace {

using Entries = std::vector<std::pair<std::uint32_t, std::string>>;

// A fixed list of processes that counts its walks, the entries the last walk
// handed out and its single looks, and can fail after a number of entries.
class ListOf : public ProcessList {
 public:
  // With the defaults, names are cut at "/" and all the processes count as privileged.
  explicit ListOf(Entries entries, std::string separators = "/",
                  std::set<std::uint32_t> unprivileged = {})
      : entries_(std::move(entries)),
        separators_(std::move(separators)),
        unprivileged_(std::move(unprivileged)) {}
  // A walk hands out n entries and throws when it comes to the next one. An n equal to the length
  // of the list never throws, because the loop ends first.
  void FailAfter(int n) { fail_after_ = n; }
  // Replaces the whole set and takes effect at the next question about rights, while the entries
  // stay as they are. This lets a test take away the rights of a process that was already found.
  void SetUnprivileged(std::set<std::uint32_t> pids) { unprivileged_ = std::move(pids); }
  // The pids whose rights were asked, in order.
  const std::vector<std::uint32_t>& asked() const { return asked_; }
  int visited() const { return visited_; }
  int walks() const { return walks_; }
  int looks() const { return looks_; }

  // walks_ goes up even when the walk fails or stops early, whereas visited_ starts again at 0 and
  // so describes the latest walk only.
  void Walk(const std::function<bool(std::uint32_t, std::string_view)>& visit) override {
    ++walks_;
    visited_ = 0;
    for (const auto& [pid, image] : entries_) {
      // Tested before the entry is counted: with FailAfter(1) the first entry is visited, visited_
      // becomes 1, and the second one throws.
      if (visited_ == fail_after_) throw std::runtime_error("snapshot entry unreadable");
      ++visited_;
      // The entry at which the visitor stops has already been counted, so a match on the first
      // entry leaves visited_ at 1.
      if (!visit(pid, image)) return;
    }
  }
  std::string_view NameSeparators() const override { return separators_; }
  // Leaves walks_ and visited_ alone, which lets a test tell a single look from a walk. A pid that
  // is not in the list gives no call to visit.
  void Look(std::uint32_t pid, const std::function<void(std::string_view)>& visit) override {
    ++looks_;
    for (const auto& [entry, image] : entries_) {
      if (entry == pid) visit(image);
    }
  }
  bool Privileged(std::uint32_t pid) override {
    // Repeated questions are recorded too, and nothing clears the record during the life of the
    // list.
    asked_.push_back(pid);
    return !unprivileged_.contains(pid);
  }

 private:
  Entries entries_;
  std::string separators_;
  std::set<std::uint32_t> unprivileged_;
  std::vector<std::uint32_t> asked_;
  int visited_ = 0;
  int walks_ = 0;
  int looks_ = 0;
  // No count of visited entries equals -1, so walks do not fail until FailAfter is called.
  int fail_after_ = -1;
};

// One list and one name, with the answer of each of the three lookups; 0 means not found. pid
// differs from first_found where only the letter case differs, because GetPID wants the exact
// name. separators comes last with a default, so that rows may leave it out.
struct LookupCase {
  const char* name;
  Entries processes;
  const char* wanted;
  bool running;                  // IsRunningProcess
  std::uint32_t first_found;     // FindRunningProcess
  std::uint32_t pid;             // GetPID
  const char* separators = "/";  // the list's NameSeparators
};

class ProcessLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(ProcessLookup, FindsAsTheServiceLooks) {
  const LookupCase& c = GetParam();
  ListOf list(c.processes, c.separators);
  EXPECT_EQ(IsRunningProcess(list, c.wanted), c.running);
  // Read before any further lookup, since the next walk resets the count. The whole list is
  // visited even when the match comes first, as in FirstListedOfTwoWins, where pid 3 matches and
  // both entries are still counted.
  EXPECT_EQ(list.visited(), static_cast<int>(c.processes.size())) << "every entry is visited";
  // Asked again, a process found is found at its entry alone, under the same
  // comparison; an absent one takes another whole walk.
  EXPECT_EQ(IsRunningProcess(list, c.wanted), c.running);
  // Covers both questions together. A running process costs one walk and then one look at its
  // entry; an absent one leaves no entry to look at and costs two walks.
  EXPECT_EQ(list.walks(), c.running ? 1 : 2);
  EXPECT_EQ(list.looks(), c.running ? 1 : 0);
  EXPECT_EQ(FindRunningProcess(list, c.wanted), c.first_found);
  EXPECT_EQ(GetPID(list, c.wanted), c.pid);
}

// Only A to Z are folded. "AçãO.EXE" finds "Ação.exe" because its accented letters are the same
// bytes, while "AÇÃO.EXE" does not. A name matches either whole or after its last separator, never
// as a mere part, so "XCvBackup.exe" is no match. With the separators "\" and ":" both
// Windows-style entries match and the first, pid 6, wins. The lambda turns each row's name into
// the test's name, so names must be unique and hold only letters, digits and underscores.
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
            "OrTheWholeName", {{6, "corvane/CvBackup.exe"}}, "CORVANE/cvbackup.exe", true, 6, 0},
        // The separators are the list's: a system whose paths read C:\dir\name.
        LookupCase{"NameAfterTheListsOwnSeparators",
                   {{6, "C:\\Corvane\\CvBackup.exe"}, {7, "D:cvbackup.exe"}},
                   "cvbackup.exe",
                   true,
                   6,
                   0,
                   "\\:"},
        LookupCase{"AnotherSystemsSeparatorDoesNotCut",
                   {{6, "/opt/corvane/CvBackup.exe"}},
                   "cvbackup.exe",
                   false,
                   0,
                   0,
                   "\\:"}),
    [](const testing::TestParamInfo<LookupCase>& info) { return info.param.name; });

// IsRunningProcess against a machine whose processes come and go, where the
// entry it found last time may have ended, or may now be another program
// under the same id: every answer is what a whole walk gives.
struct Step {
  enum Kind { kStart, kStartUser, kKill, kAsk } kind;
  std::uint32_t pid;  // kStart, kKill
  const char* name;   // image started, or image asked for
  bool running;       // kAsk: the answer expected
};
// The four helpers below fill the fields their kind does not use with 0, "" or false. The false
// given here is no expectation, since running is read only for kAsk.
Step Start(std::uint32_t pid, const char* image) { return {Step::kStart, pid, image, false}; }
// A program started by an ordinary user.
Step StartUser(std::uint32_t pid, const char* image) {
  return {Step::kStartUser, pid, image, false};
}
Step Kill(std::uint32_t pid) { return {Step::kKill, pid, "", false}; }
Step Ask(const char* image, bool running) { return {Step::kAsk, 0, image, running}; }

struct HistoryCase {
  const char* name;
  std::vector<Step> steps;
};

class ProcessHistory : public testing::TestWithParam<HistoryCase> {};

// One system lives through all the steps, so whatever IsRunningProcess remembers from one question
// is still there at the next. That is what the cases try to turn stale.
TEST_P(ProcessHistory, AnswersAsAWholeWalk) {
  // Declared before the system that is built on it, so it is also destroyed after it.
  test::SimClock clock;
  test::FakeSystem system(clock);
  int n = 0;
  for (const Step& step : GetParam().steps) {
    // Counts from 1, so the number in a failure message is the step's place in the table.
    ++n;
    switch (step.kind) {
      case Step::kStart:
        system.StartProcessAs(step.pid, step.name);
        break;
      case Step::kStartUser:
        system.StartProcessAs(step.pid, step.name, /*privileged=*/false);
        break;
      case Step::kKill:
        system.KillProcess(step.pid);
        break;
      case Step::kAsk:
        // A wrong answer does not end the test, so the later steps still run and show whether the
        // lookup recovers.
        EXPECT_EQ(IsRunningProcess(system, step.name), step.running)
            << "step " << n << ": " << step.name;
        break;
    }
  }
  clock.Shutdown();
}

// Most cases make the remembered entry wrong before asking again. In
// EndedWhileAnotherOfTheSameNameRuns, 500 ends and the answer stays true through 600, still so
// once bash has taken id 500, and turns false only when 600 ends too. An id reused by an ordinary
// user's program of the right name must give false, so the rights have to be checked again along
// with the name. The same id under "CVBACKUP.EXE" gives true, since case is folded.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessHistory,
    testing::Values(
        HistoryCase{
            "StillRunning",
            {Start(500, "CvBackup.exe"), Ask("CvBackup.exe", true), Ask("CvBackup.exe", true)}},
        HistoryCase{"EndedAndItsIdTakenByAnotherProgram",
                    {Start(500, "CvBackup.exe"), Ask("CvBackup.exe", true), Kill(500),
                     Start(500, "bash"), Ask("CvBackup.exe", false), Ask("cvbackup.exe", false)}},
        HistoryCase{
            "EndedWhileAnotherOfTheSameNameRuns",
            {Start(500, "CvBackup.exe"), Start(600, "cvbackup.exe"), Ask("CvBackup.exe", true),
             Kill(500), Ask("CvBackup.exe", true), Start(500, "bash"), Ask("CvBackup.exe", true),
             Kill(600), Ask("CvBackup.exe", false)}},
        HistoryCase{"RestartedUnderANewId",
                    {Start(500, "CvBackup.exe"), Ask("CvBackup.exe", true), Kill(500),
                     Ask("CvBackup.exe", false), Start(700, "CvBackup.exe"),
                     Ask("CvBackup.exe", true), Kill(700), Ask("CvBackup.exe", false)}},
        HistoryCase{
            "UsersProgramOfTheNameBesideTheService",
            {StartUser(400, "CvBackup.exe"), Ask("CvBackup.exe", false), Start(500, "CvBackup.exe"),
             Ask("CvBackup.exe", true), Kill(500), Ask("CvBackup.exe", false)}},
        HistoryCase{"IdTakenByAUsersProgramOfTheName",
                    {Start(500, "CvBackup.exe"), Ask("CvBackup.exe", true), Kill(500),
                     StartUser(500, "CvBackup.exe"), Ask("CvBackup.exe", false)}},
        HistoryCase{"IdTakenBySameNameInOtherLetterCase",
                    {Start(500, "CvBackup.exe"), Ask("CvBackup.exe", true), Kill(500),
                     Start(500, "CVBACKUP.EXE"), Ask("CvBackup.exe", true)}},
        // The entry found for one name answers for another only
        // under the same letter-case rules.
        HistoryCase{"AskedUnderAnotherName",
                    {Start(500, "CvBackup.exe"), Start(600, "Ação.exe"), Ask("cvbackup.exe", true),
                     Ask("CvBackup.exe.old", false), Ask("AçãO.EXE", true), Ask("AÇÃO.EXE", false),
                     Ask("CVBACKUP.EXE", true)}},
        HistoryCase{"NameAfterTheLastSeparatorOrTheWholeName",
                    {Start(500, "corvane/CvBackup.exe"), Ask("CORVANE/cvbackup.exe", true),
                     Ask("cvbackup.exe", true), Ask("other/CvBackup.exe", false)}}),
    [](const testing::TestParamInfo<HistoryCase>& info) { return info.param.name; });

// A list that can only walk reads one entry by walking.
TEST(ProcessList, LooksAtOneEntryByWalking) {
  // Does not override Look, so the call below runs the one ProcessList supplies, built on Walk.
  struct WalkOnly : ProcessList {
    std::string_view NameSeparators() const override { return "/"; }
    void Walk(const std::function<bool(std::uint32_t, std::string_view)>& visit) override {
      for (const auto& [pid, image] : Entries{{3, "a"}, {5, "b"}, {8, "c"}}) {
        if (!visit(pid, image)) return;
      }
    }
    bool Privileged(std::uint32_t) override { return true; }
  } list;
  std::vector<std::string> seen;
  // 5 is in the list and 9 is not: the first look must hand over "b" alone, without its
  // neighbours, and the second must not call the visitor at all.
  for (const std::uint32_t pid : {5u, 9u}) {
    list.Look(pid, [&](std::string_view image) { seen.emplace_back(image); });
  }
  EXPECT_EQ(seen, std::vector<std::string>{"b"});
}

TEST(GetPID, StopsAtTheFirstMatch) {
  ListOf list({{3, "CvClienteServidor.exe"}, {5, "bash"}, {8, "CvClienteServidor.exe"}});
  EXPECT_EQ(GetPID(list, image::kAppServer), 3u);
  // Unlike IsRunningProcess, GetPID ends its walk at the match, so the second program of the same
  // name, pid 8, is never reached.
  EXPECT_EQ(list.visited(), 1);
}

// Only privileged processes are siblings: an ordinary user's program of the
// name, listed first, is passed over by every lookup.  Rights are asked only
// of entries whose name matched.
TEST(ProcessLookup, OrdinaryUsersProgramsOfTheNameAreNoSiblings) {
  // Pids 3 and 5 belong to ordinary users, and each stands ahead of a privileged process that
  // matches the same name.
  ListOf list({{3, "CvClienteServidor.exe"},
               {4, "bash"},
               {5, "CvBackup.exe"},
               {8, "CvClienteServidor.exe"},
               {9, "cvbackup.exe"}},
              "/", {3, 5});
  EXPECT_EQ(GetPID(list, image::kAppServer), 8u);
  // Pid 3 matched and was refused, then 8 matched and was accepted. The others were not asked
  // about because their names differ. This has to be checked before the next lookup, which adds to
  // the same record.
  EXPECT_EQ(list.asked(), (std::vector<std::uint32_t>{3, 8}));
  // Pid 5 has the name but not the rights, so the search goes on to 9, which matches with its
  // letter case folded.
  EXPECT_EQ(FindRunningProcess(list, image::kBackup), 9u);
  EXPECT_TRUE(IsRunningProcess(list, image::kBackup));
  EXPECT_EQ(list.LastFound(), 9u);

  // The processes stay listed under the same names and lose only their rights, so any refusal from
  // here on is due to the rights.
  list.SetUnprivileged({3, 5, 8, 9});
  EXPECT_EQ(GetPID(list, image::kAppServer), 0u);
  EXPECT_EQ(FindRunningProcess(list, image::kBackup), 0u);
  // Pid 9 was remembered and still carries the right name, so this fails if the quick look at the
  // remembered entry checks the name alone.
  EXPECT_FALSE(IsRunningProcess(list, image::kBackup)) << "not at the entry found last time either";
  // A failed search also clears the remembered pid, leaving no old entry to look at next time.
  EXPECT_EQ(list.LastFound(), 0u);
}

TEST(GetPID, FailingWalkGivesZero) {
  ListOf list({{3, "bash"}, {5, "CvClienteServidor.exe"}});
  // The walk breaks after pid 3, just before the entry that would match. GetPID absorbs the error,
  // so its 0 can mean a list that could not be read as well as a program that is not running.
  list.FailAfter(1);
  EXPECT_EQ(GetPID(list, image::kAppServer), 0u);
}

// ClockShutdown must reach the caller, although the error of a failing walk becomes 0. A handler
// in GetPID that swallowed everything would break this.
TEST(GetPID, LetsClockShutdownThrough) {
  class ShutDownList : public ProcessList {
    std::string_view NameSeparators() const override { return "/"; }
    void Walk(const std::function<bool(std::uint32_t, std::string_view)>&) override {
      throw ClockShutdown{};
    }
    bool Privileged(std::uint32_t) override { return true; }
  } list;
  EXPECT_THROW(GetPID(list, image::kAppServer), ClockShutdown);
}

TEST(ServiceCommand, HandsActionAndServiceToTheTool) {
  // Joins both arguments into one string, so that a swapped action and service would show in the
  // comparison.
  struct Recorder : ServiceControl {
    std::vector<std::string> runs;
    void Run(const std::string& action, const std::string& service) override {
      runs.push_back(action + "|" + service);
    }
  } tool;
  RunServiceCommand(tool, action::kStop, kAppServerService);
  RunServiceCommand(tool, action::kStart, kAppServerService);
  // Compares the whole record: one run for each command, in the order given, with the service name
  // passed on unchanged.
  EXPECT_EQ(tool.runs, (std::vector<std::string>{"stop|CorvaneSistemasClientServer",
                                                 "start|CorvaneSistemasClientServer"}));
}

}  // namespace
}  // namespace cvb
