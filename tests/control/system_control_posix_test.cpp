// The process list and the service-control tool against real processes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/process_control.h"
#include "control/system_control.h"
#include "sim/temp_dir.h"

// Runs small helper programs under chosen file names and compares what the process list and the
// tool launcher report with what the kernel shows. Helpers copied by CopyProgram are started
// through Spawned and looked up by name; other lookups read a directory tree of links made by
// hand, where pids and targets can be fixed. The ServiceTool tests let the launcher start a helper
// and judge it by the file the helper writes and by this process's own children in /proc. Those
// child checks cover the whole process, so a child left behind by one test would fail the next
// one's SetUp.
extern char** environ;

namespace cvb {
namespace {

namespace fs = std::filesystem;
using Entries = std::vector<std::pair<std::uint32_t, std::string>>;

// CVB_BINARY_DIR is a string macro set by the build; the helpers must already lie in that
// directory when the tests run.
std::string Program(const char* name) { return std::string(CVB_BINARY_DIR) + "/" + name; }

// A name no other process on this machine runs under.
std::string UniqueName(const std::string& stem) { return stem + std::to_string(getpid()) + ".exe"; }

using test::TempDir;

// Returns the destination so that the call can stand directly inside a Spawned or a rename. The
// file name of the copy matters: it is the name the process list is expected to report.
fs::path CopyProgram(const char* program, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(Program(program), to, fs::copy_options::overwrite_existing);
  // Replaces the mode with 0700, so the copy can be executed whatever mode the source had.
  fs::permissions(to, fs::perms::owner_all);
  return to;
}

// A process started by the test, killed and waited for by pid when it goes.
class Spawned {
 public:
  // A failed start throws, and the destructor of an object whose constructor threw does not run.
  // That matters because pid_ would not name a child: kill with pid 0 signals the test's whole
  // process group.
  explicit Spawned(const fs::path& exe) {
    std::string path = exe.string();
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
      throw std::runtime_error("cannot start " + path);
    }
  }
  // An ended child keeps its pid as a zombie until it is waited for, so the signal cannot hit a
  // stranger even when a test has killed the process earlier.
  ~Spawned() {
    (void)kill(pid_, SIGKILL);
    (void)waitpid(pid_, nullptr, 0);
  }
  // A copy would signal and wait for the same pid a second time, after the first owner had
  // released it for reuse.
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = 0;
};

Entries Snapshot(ProcessList& list) {
  Entries out;
  list.Walk([&](std::uint32_t pid, std::string_view image) {
    // The image comes as a view, so it is copied before the callback returns.
    out.emplace_back(pid, std::string(image));
    return true;
  });
  return out;
}

// Compares pid and name as a pair, letter case included: a process found under another spelling
// does not count.
bool Contains(const Entries& entries, std::uint32_t pid, const std::string& image) {
  return std::find(entries.begin(), entries.end(), std::make_pair(pid, image)) != entries.end();
}

struct Child {
  pid_t pid;
  // The state letter from /proc/<pid>/stat; 'Z' marks a zombie, ended but not yet waited for.
  char state;
};

// The children of this process as /proc shows them, zombies included.
std::vector<Child> OwnChildren() {
  std::vector<Child> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names are processes. The check also lets std::stol below convert the name
    // without failing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    // A process may end between the listing and this read; it is then passed over.
    if (!std::getline(in, stat)) continue;
    // The program name stands in parentheses and may itself hold blanks or parentheses, so the
    // fields are counted from the last one. "41 (cvb_tool) Z 7 ..." leaves "Z 7 ...", giving state
    // 'Z' and parent 7.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid()) out.push_back({static_cast<pid_t>(std::stol(name)), state});
  }
  return out;
}

// Waits up to 30 s of real time for `done`; the processes run on their own.
bool WaitFor(const std::function<bool()>& done) {
  // The steady clock keeps the limit right when the system time is changed. The condition is
  // tested before the deadline, so it gets at least one try and returns without sleeping if it
  // already holds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// --- process list ---

TEST(SystemProcessList, FindsTheBackupServiceUnderEitherLetterCase) {
  TempDir dir;
  Spawned mixed(CopyProgram("cvb_sleeper", dir.path() / "a" / "CvBackup.exe"));
  Spawned small(CopyProgram("cvb_sleeper", dir.path() / "b" / "cvbackup.exe"));
  Spawned server(CopyProgram("cvb_sleeper", dir.path() / "c" / "cvclienteservidor.exe"));
  auto list = MakeSystemProcessList();

  const Entries entries = Snapshot(*list);
  EXPECT_TRUE(Contains(entries, mixed.pid(), "CvBackup.exe"));
  EXPECT_TRUE(Contains(entries, small.pid(), "cvbackup.exe"));
  EXPECT_TRUE(Contains(entries, server.pid(), "cvclienteservidor.exe"));
  // Pairs compare by pid first, and pids in one walk should differ, so the names do not affect the
  // order.
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end())) << "ascending pid order";
  // The walk includes the calling process itself; this ties the test to an executable named
  // posix_tests.
  EXPECT_TRUE(Contains(entries, static_cast<std::uint32_t>(getpid()), "posix_tests"));

  EXPECT_TRUE(IsRunningProcess(*list, image::kBackup));
  EXPECT_TRUE(IsRunningProcess(*list, image::kBackupLower));
  // The application server is looked up by its exact name only.
  EXPECT_NE(GetPID(*list, image::kAppServer), server.pid());
  EXPECT_EQ(GetPID(*list, "cvclienteservidor.exe"), server.pid());
}

TEST(SystemProcessList, LetterCaseDecidesOnlyForGetPID) {
  TempDir dir;
  const std::string name = UniqueName("CvCase");
  std::string other_case = name;
  // The character goes through unsigned char because std::toupper is undefined for negative
  // values. "CvCase41.exe" becomes "CVCASE41.EXE", a spelling under which nothing was started, so
  // a hit can only come from ignoring case.
  std::transform(other_case.begin(), other_case.end(), other_case.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  Spawned process(CopyProgram("cvb_sleeper", dir.path() / name));
  auto list = MakeSystemProcessList();
  EXPECT_TRUE(IsRunningProcess(*list, other_case));
  EXPECT_EQ(GetPID(*list, other_case), 0u);
  EXPECT_EQ(GetPID(*list, name), process.pid());
  EXPECT_EQ(FindRunningProcess(*list, other_case), process.pid());
}

TEST(SystemProcessList, LowerPidOfTwoWins) {
  TempDir dir;
  const std::string name = UniqueName("CvTwo");
  const fs::path exe = CopyProgram("cvb_sleeper", dir.path() / name);
  Spawned first(exe);
  Spawned second(exe);
  auto list = MakeSystemProcessList();
  // The smaller pid is computed, not assumed to be the first one's, since pid numbers wrap around.
  EXPECT_EQ(GetPID(*list, name), std::min(first.pid(), second.pid()));
}

TEST(SystemProcessList, FindsAProcessWhoseExecutableWasDeletedOrReplaced) {
  TempDir dir;
  const std::string deleted_name = UniqueName("CvDeleted");
  const std::string replaced_name = UniqueName("CvReplaced");
  const fs::path deleted_exe = CopyProgram("cvb_sleeper", dir.path() / deleted_name);
  const fs::path replaced_exe = CopyProgram("cvb_sleeper", dir.path() / replaced_name);
  Spawned deleted(deleted_exe);
  Spawned replaced(replaced_exe);
  // The process runs on without its file, but Linux then appends " (deleted)" to its exe link. The
  // lookup has to find the bare name all the same.
  fs::remove(deleted_exe);
  // An update writes the new file beside the old one and renames it over.
  fs::rename(CopyProgram("cvb_tool", dir.path() / "new.tmp"), replaced_exe);

  auto list = MakeSystemProcessList();
  EXPECT_EQ(GetPID(*list, deleted_name), deleted.pid());
  // Renaming over the file unlinks the old one, so this link reads as deleted too, although a new
  // file stands at the same path.
  EXPECT_EQ(GetPID(*list, replaced_name), replaced.pid());
  EXPECT_TRUE(IsRunningProcess(*list, deleted_name));
  EXPECT_TRUE(Contains(Snapshot(*list), deleted.pid(), deleted_name));
}

// The process found last time ends: as a zombie not yet waited for, then
// gone; another of its name runs meanwhile, then that one ends too.
TEST(SystemProcessList, ProcessFoundLastTimeEnds) {
  TempDir dir;
  const std::string name = UniqueName("CvEnds");
  const fs::path exe = CopyProgram("cvb_sleeper", dir.path() / name);
  auto list = MakeSystemProcessList();
  const auto state = [](std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const std::size_t close = stat.rfind(')');
    // Answers '?' when the process is gone or the line is too short, so the polling below never
    // indexes past the end.
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
  };
  {
    // The scopes set the order of events: `first` is killed inside but waited for only when this
    // outer scope closes, so it stays a zombie through all the checks in between.
    Spawned first(exe);
    ASSERT_TRUE(IsRunningProcess(*list, name));
    ASSERT_EQ(list->LastFound(), first.pid());
    {
      Spawned second(exe);
      ASSERT_EQ(kill(static_cast<pid_t>(first.pid()), SIGKILL), 0);
      // SIGKILL takes effect some time after kill returns; without this wait `first` could still
      // count as running.
      ASSERT_TRUE(WaitFor([&] { return state(first.pid()) == 'Z'; }));
      EXPECT_TRUE(IsRunningProcess(*list, name));
      EXPECT_EQ(list->LastFound(), second.pid());
    }
    // `second` has been killed and reaped by now, and only the zombie `first` still has an entry
    // in /proc.
    EXPECT_FALSE(IsRunningProcess(*list, name)) << "a zombie runs no program";
  }
  EXPECT_FALSE(IsRunningProcess(*list, name));
}

TEST(SystemProcessList, NoMatchingProcess) {
  auto list = MakeSystemProcessList();
  const std::string name = UniqueName("CvAbsent");
  EXPECT_FALSE(IsRunningProcess(*list, name));
  EXPECT_EQ(GetPID(*list, name), 0u);
}

// A prepared process file system: entries in hash order, a kernel thread
// without an executable, names that are not processes.
TEST(ProcessListAt, ReadsExeLinksInPidOrderAndSkipsWhatIsNoProcess) {
  TempDir dir;
  const fs::path root = dir.path() / "proc";
  const auto process = [&](const char* pid, const char* target) {
    // A null target leaves a directory without an exe link. The targets need not exist, as only
    // the text of the link matters.
    fs::create_directories(root / pid);
    if (target != nullptr) fs::create_directory_symlink(target, root / pid / "exe");
  };
  process("300", "/opt/corvane/CvClienteServidor.exe");
  process("2", nullptr);  // a kernel thread
  process("1", "/sbin/init");
  process("25", "/opt/corvane/CvBackup.exe (deleted)");
  // 2^32, one more than a 32-bit pid can hold; cut to 32 bits it would turn into 0.
  process("4294967296", "/usr/bin/too-large-pid");
  process("self", "/usr/bin/not-a-pid");
  // A parser that stopped at the first non-digit would take this for pid 12.
  process("12a", "/usr/bin/not-a-pid");
  fs::create_directories(root / "99");
  fs::create_symlink("/opt/a/b/", root / "99" / "exe");  // no file name
  auto list = MakeProcessListAt(root.string());

  const Entries walked{{1, "init"}, {25, "CvBackup.exe"}, {300, "CvClienteServidor.exe"}};
  EXPECT_EQ(Snapshot(*list), walked);
  EXPECT_EQ(GetPID(*list, image::kAppServer), 300u);
  EXPECT_TRUE(IsRunningProcess(*list, image::kBackupLower));

  // One entry read alone gives what the walk gives for it, and nothing for
  // what the walk skips.
  Entries looked;
  // Pids 2, 7 and 99 must yield nothing: no exe link, no directory, and a link without a file
  // name. The rest are asked for in ascending order, so the result can be compared with the walk
  // directly.
  for (const std::uint32_t pid : {1u, 2u, 7u, 25u, 99u, 300u}) {
    list->Look(pid, [&](std::string_view image) { looked.emplace_back(pid, std::string(image)); });
  }
  EXPECT_EQ(looked, walked);
}

// The process found last time ends and its id goes to another program, then
// to nothing, while another process of the name runs or not.
TEST(ProcessListAt, ProcessFoundLastTimeEnds) {
  TempDir dir;
  const fs::path root = dir.path() / "proc";
  const auto link = [&](const char* pid, const char* target) {
    // The old entry goes first because creating a link fails where one exists; this lets the same
    // pid be given another program.
    fs::remove_all(root / pid);
    fs::create_directories(root / pid);
    fs::create_directory_symlink(target, root / pid / "exe");
  };
  link("40", "/opt/corvane/CvBackup.exe");
  link("90", "/opt/corvane/cvbackup.exe");
  auto list = MakeProcessListAt(root.string());
  EXPECT_TRUE(IsRunningProcess(*list, image::kBackup));
  EXPECT_EQ(list->LastFound(), 40u);

  // Pid 40 still exists but runs something else, so a remembered pid has to be checked by name,
  // not merely for being alive.
  link("40", "/usr/bin/bash");
  EXPECT_TRUE(IsRunningProcess(*list, image::kBackup));
  EXPECT_EQ(list->LastFound(), 90u);

  fs::remove_all(root / "90");
  EXPECT_FALSE(IsRunningProcess(*list, image::kBackup));
}

TEST(ProcessListAt, UnreadableRootIsNoProcess) {
  auto list = MakeProcessListAt("/nonexistent/proc");
  EXPECT_TRUE(Snapshot(*list).empty());
  EXPECT_FALSE(IsRunningProcess(*list, "init"));
  EXPECT_EQ(GetPID(*list, "init"), 0u);
}

// --- service-control tool ---

class ServiceTool : public testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here keeps the test body from running, where foreign children would spoil
    // every count.
    ASSERT_TRUE(OwnChildren().empty()) << "the test starts without children";
  }

  // A copy of the stand-in tool that records every start in `record_`.
  std::string RecordingTool() {
    const fs::path tool = CopyProgram("cvb_tool", dir_.path() / "tool");
    record_ = tool.string() + ".record";
    // Creates the file empty, or empties an earlier one, before any tool starts.
    std::ofstream(record_).flush();
    return tool.string();
  }
  std::vector<std::string> Records() const {
    std::ifstream in(record_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool NoChildLeft() { return OwnChildren().empty(); }

  TempDir dir_;
  std::string record_;
};

TEST_F(ServiceTool, RunsArgvWithoutShellOnDevNull) {
  const std::string tool = RecordingTool();
  const fs::path marker = dir_.path() / "marker";
  // A descriptor of ours that is not close-on-exec, an ignored SIGPIPE and a
  // blocked SIGTERM must not reach the tool.
  const int own_fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(own_fd, 0);
  struct sigaction ignore {
  }, previous_pipe{};
  ignore.sa_handler = SIG_IGN;
  // Ignored signals and the signal mask survive exec, as do descriptors without close-on-exec, so
  // the launcher has to reset each of them for the tool.
  sigaction(SIGPIPE, &ignore, &previous_pipe);
  sigset_t term, previous_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &previous_mask);
  {
    auto control = MakeSystemServiceControl(tool);
    RunServiceCommand(*control, action::kStop, kAppServerService);
    RunServiceCommand(*control, action::kStart, "x; touch " + marker.string() + " $(id)");
    // Both conditions are needed: a line still being written would already count as a record,
    // while a child that is gone has finished writing.
    ASSERT_TRUE(WaitFor([&] { return Records().size() == 2 && NoChildLeft(); }));
  }
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  sigaction(SIGPIPE, &previous_pipe, nullptr);
  close(own_fd);

  std::vector<std::string> records = Records();
  // The two tools run side by side and may record in either order. Sorted, "start" comes before
  // "stop".
  std::sort(records.begin(), records.end());
  const std::string how = " stdio=1 extra_fds=0 sigmask_empty=1 sigpipe_default=1";
  // The blanks, the semicolon and "$(id)" must arrive unchanged within a single argument.
  EXPECT_EQ(records, (std::vector<std::string>{
                         "argv=" + tool + "|start|x; touch " + marker.string() + " $(id)" + how,
                         "argv=" + tool + "|stop|CorvaneSistemasClientServer" + how}));
  EXPECT_FALSE(fs::exists(marker)) << "no shell saw the service name";
}

TEST_F(ServiceTool, ReturnsWithoutWaitingForTheTool) {
  const std::string tool = CopyProgram("cvb_sleeper", dir_.path() / "slow-tool").string();
  auto control = MakeSystemServiceControl(tool);
  RunServiceCommand(*control, action::kStop, kBackupService);
  // Run() has returned while the tool runs on.
  std::vector<Child> children = OwnChildren();
  // Exactly one child also shows that the tool is started as a direct child of this process.
  ASSERT_EQ(children.size(), 1u);
  EXPECT_NE(children[0].state, 'Z');
  ASSERT_EQ(kill(children[0].pid, SIGKILL), 0);
  // Nothing in this test waits for the pid, so the reaping must come from behind the service
  // control.
  EXPECT_TRUE(WaitFor([&] { return NoChildLeft(); })) << "the ended tool is reaped";
}

TEST_F(ServiceTool, AThousandCommandsLeaveNoZombie) {
  const std::string tool = CopyProgram("cvb_tool", dir_.path() / "quick-tool").string();
  auto control = MakeSystemServiceControl(tool);
  // From two threads at once, as the main thread and the nightly thread may.
  const auto issue = [&](const char* action) {
    for (int i = 0; i < 500; ++i) RunServiceCommand(*control, action, kBackupService);
  };
  // The lambda refers to `control` by reference, so the thread must be joined before `control`
  // goes.
  std::thread other(issue, action::kStop);
  issue(action::kStart);
  other.join();
  // The last tools may still be running when both loops end, hence polling rather than a single
  // look.
  EXPECT_TRUE(WaitFor([&] { return NoChildLeft(); }))
      << OwnChildren().size() << " children left, zombies among them";
}

TEST_F(ServiceTool, MissingToolChangesNothing) {
  for (const std::string tool : {"/nonexistent/cvb-service-tool", "cvb-no-such-service-tool", ""}) {
    auto control = MakeSystemServiceControl(tool);
    EXPECT_NO_THROW(RunServiceCommand(*control, action::kStop, kBackupService)) << tool;
    EXPECT_NO_THROW(RunServiceCommand(*control, action::kStart, kBackupService)) << tool;
    // Checked at once, without polling: a failed start must leave no child behind, not even a
    // zombie, by the time the command returns.
    EXPECT_TRUE(OwnChildren().empty()) << tool;
  }
}

// The administrator hears of a tool that cannot be started once per run of
// failures, not at every command.
TEST_F(ServiceTool, MissingToolIsReportedOnceUntilItRunsAgain) {
  const fs::path tool = dir_.path() / "tool";
  std::vector<std::string> reports;
  auto control =
      MakeSystemServiceControl(tool.string(), [&](const std::string& m) { reports.push_back(m); });
  for (int i = 0; i < 3; ++i) RunServiceCommand(*control, action::kStart, kBackupService);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("'" + tool.string() + "'"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("No such file or directory"), std::string::npos) << reports[0];

  // The tool now exists, so the next command succeeds. That adds no report but ends the run of
  // failures.
  CopyProgram("cvb_tool", tool);
  RunServiceCommand(*control, action::kStart, kBackupService);
  EXPECT_EQ(reports.size(), 1u);
  ASSERT_TRUE(WaitFor([&] { return NoChildLeft(); }));

  fs::remove(tool);
  RunServiceCommand(*control, action::kStart, kBackupService);
  // A different action does not begin a new run: both failures after the removal add one report,
  // taking the count from 1 to 2.
  RunServiceCommand(*control, action::kStop, kBackupService);
  EXPECT_EQ(reports.size(), 2u) << "a new run of failures is reported again";
}

}  // namespace
}  // namespace cvb
