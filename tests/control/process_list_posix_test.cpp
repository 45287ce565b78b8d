// The process list against real processes and prepared process file systems.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "control/process_control.h"
#include "control/process_list.h"
#include "control/test_programs_posix.h"
#include "harness/child_process.h"
#include "harness/temp_dir.h"

namespace cvb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Entries = std::vector<std::pair<std::uint32_t, std::string>>;
using test::CopyProgram;
using test::Spawned;
using test::TempDir;
using test::UniqueName;
using test::WriteAll;

using test::kNobody;
// Stands in for a process run by root, with all four ids 0. The lookups pass over an entry whose
// status names an ordinary user, so the prepared trees need this text to get their expected pids.
constexpr const char* kRootStatus = "Name:\tstandin\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n";

// Keeps the pairs in the order in which Walk reports them, since the tests compare that order too.
// The callback returns true each time, so the walk goes on to its end.
Entries Snapshot(ProcessList& list) {
  Entries out;
  list.Walk([&](std::uint32_t pid, std::string_view image) {
    // A string_view owns nothing, so the name is copied before the callback returns.
    out.emplace_back(pid, std::string(image));
    return true;
  });
  return out;
}

// Compares pid and name together, letter case included. A process of the same name that happens to
// run on the machine under another pid does not count as a match.
bool Contains(const Entries& entries, std::uint32_t pid, const std::string& image) {
  return std::find(entries.begin(), entries.end(), std::make_pair(pid, image)) != entries.end();
}

using test::WaitFor;

// A folder that another user can enter, for programs run as that user.
fs::path OpenToAll(const fs::path& dir) {
  fs::create_directories(dir);
  // Sets mode 0755 outright, whatever the umask left. Only `dir` itself is changed, not the
  // parents that create_directories may have made, so a caller has to open each level of the path
  // that the other user must pass through.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  return dir;
}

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
  // Pairs compare by pid first and a pid is listed once, so a sorted vector means ascending pids
  // whatever the names are.
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end())) << "ascending pid order";
  // The test program finds itself under its own file name, so renaming the posix_tests binary
  // breaks this line.
  EXPECT_TRUE(Contains(entries, static_cast<std::uint32_t>(getpid()), "posix_tests"));

  EXPECT_TRUE(IsRunningProcess(*list, image::kBackup));
  EXPECT_TRUE(IsRunningProcess(*list, image::kBackupLower));
  // The application server is looked up by its exact name only.
  EXPECT_NE(GetPID(*list, image::kAppServer), server.pid());
  EXPECT_EQ(GetPID(*list, "cvclienteservidor.exe"), server.pid());
}

TEST(SystemProcessList, LetterCaseDecidesOnlyForGetPID) {
  TempDir dir;
  // With a name of its own the test can expect exactly 0 or exactly this pid, whatever else runs
  // on the machine.
  const std::string name = UniqueName("CvCase");
  std::string other_case = name;
  // toupper is undefined for negative values other than EOF, hence the parameter of type unsigned
  // char.
  std::transform(other_case.begin(), other_case.end(), other_case.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  Spawned process(CopyProgram("cvb_sleeper", dir.path() / name));
  auto list = MakeSystemProcessList();
  EXPECT_TRUE(IsRunningProcess(*list, other_case));
  // GetPID compares letter by letter and answers 0 for no match, while IsRunningProcess and
  // FindRunningProcess take the same spelling as a hit.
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
  // The second process need not have the higher pid, since the kernel starts again at low numbers
  // once it reaches its limit. The expected value is therefore computed, not taken from `first`.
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
  // Once the file is unlinked, Linux shows the link /proc/PID/exe with " (deleted)" after the
  // path. The rename below unlinks the old program file as well, so both processes carry the
  // suffix, and the list has to give their names without it.
  fs::remove(deleted_exe);
  // An update writes the new file beside the old one and renames it over.
  fs::rename(CopyProgram("cvb_tool", dir.path() / "new.tmp"), replaced_exe);

  auto list = MakeSystemProcessList();
  EXPECT_EQ(GetPID(*list, deleted_name), deleted.pid());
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
  // Reads the one-letter process state, or '?' when the process is gone or the line is too short.
  const auto state = [](std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The second field is the program's name in parentheses, which may itself hold spaces and
    // parentheses, so the last ')' is the only sure mark. In "71 (a) b) Z 1" it is the one before
    // " Z", and two characters on stands the state.
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
  };
  {
    Spawned first(exe);
    ASSERT_TRUE(IsRunningProcess(*list, name));
    // From here on the list remembers this pid. The following lookups check that it is looked at
    // afresh and not taken on trust.
    ASSERT_EQ(list->LastFound(), first.pid());
    {
      Spawned second(exe);
      // Only the signal is sent and nobody waits for the process yet, so `first` stays in /proc as
      // a zombie until its Spawned object ends.
      ASSERT_EQ(kill(static_cast<pid_t>(first.pid()), SIGKILL), 0);
      // kill returns before the process has died. Without this wait the next lookup could still
      // find `first` alive and fail the test at random.
      ASSERT_TRUE(WaitFor([&] { return state(first.pid()) == 'Z'; }));
      EXPECT_TRUE(IsRunningProcess(*list, name));
      EXPECT_EQ(list->LastFound(), second.pid());
    }
    // `second` has ended with its scope and `first` is still a zombie, so the remembered pid and a
    // new walk must both come to nothing.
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
  // Builds one entry of the tree. The link targets need not exist, because the name comes from the
  // text of the link. A null target leaves the exe link out.
  const auto process = [&](const char* pid, const char* target) {
    fs::create_directories(root / pid);
    WriteAll((root / pid / "status").string(), kRootStatus);
    if (target != nullptr) fs::create_directory_symlink(target, root / pid / "exe");
  };
  process("300", "/opt/corvane/CvClienteServidor.exe");
  process("2", nullptr);  // a kernel thread
  process("1", "/sbin/init");
  process("25", "/opt/corvane/CvBackup.exe (deleted)");
  // This is 2^32, one more than a 32-bit pid can hold. Cut to 32 bits it would turn into pid 0, so
  // the entry has to be skipped, not converted.
  process("4294967296", "/usr/bin/too-large-pid");
  process("self", "/usr/bin/not-a-pid");
  process("12a", "/usr/bin/not-a-pid");
  fs::create_directories(root / "99");
  fs::create_symlink("/opt/a/b/", root / "99" / "exe");  // no file name
  auto list = MakeProcessListAt(root.string());

  // Ascending by number, though 300 was created first. Entry 25 shows that the " (deleted)" suffix
  // is taken off the name.
  const Entries walked{{1, "init"}, {25, "CvBackup.exe"}, {300, "CvClienteServidor.exe"}};
  EXPECT_EQ(Snapshot(*list), walked);
  EXPECT_EQ(GetPID(*list, image::kAppServer), 300u);
  EXPECT_TRUE(IsRunningProcess(*list, image::kBackupLower));

  // One entry read alone gives what the walk gives for it, and nothing for
  // what the walk skips.
  Entries looked;
  // Pid 7 has no folder at all, 2 has no exe link and 99 has no file name, so Look must not call
  // back for them. The pids are given in ascending order because the result is compared with the
  // walk as a whole vector.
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
  // Replaces the whole entry, as when a pid is used again. The status also goes back to root's, so
  // a change of target alone decides the lookups that follow.
  const auto link = [&](const char* pid, const char* target) {
    fs::remove_all(root / pid);
    fs::create_directories(root / pid);
    WriteAll((root / pid / "status").string(), kRootStatus);
    fs::create_directory_symlink(target, root / pid / "exe");
  };
  link("40", "/opt/corvane/CvBackup.exe");
  link("90", "/opt/corvane/cvbackup.exe");
  auto list = MakeProcessListAt(root.string());
  EXPECT_TRUE(IsRunningProcess(*list, image::kBackup));
  // Both entries match, since the lookup ignores letter case, and the lower pid wins.
  EXPECT_EQ(list->LastFound(), 40u);

  // Pid 40 still exists and is still root's, but runs another program. The list must compare the
  // name again before it trusts the remembered pid, then go on to find 90.
  link("40", "/usr/bin/bash");
  EXPECT_TRUE(IsRunningProcess(*list, image::kBackup));
  EXPECT_EQ(list->LastFound(), 90u);

  fs::remove_all(root / "90");
  EXPECT_FALSE(IsRunningProcess(*list, image::kBackup));

  // The id found last time goes to another user's program of the same name:
  // the first look does not take it.
  link("40", "/opt/corvane/CvBackup.exe");
  EXPECT_TRUE(IsRunningProcess(*list, image::kBackup));
  EXPECT_EQ(list->LastFound(), 40u);
  // Only the owner changes, while pid, link and remembered state stay as they were. A false answer
  // therefore shows that the remembered pid is also checked again for its user.
  WriteAll((root / "40" / "status").string(),
           "Name:\tCvBackup.exe\nUid:\t65534\t65534\t65534\t65534\n");
  EXPECT_FALSE(IsRunningProcess(*list, image::kBackup));
}

TEST(ProcessListAt, UnreadableRootIsNoProcess) {
  // A root that cannot be opened gives an empty walk and no exception, so callers get the same
  // answers as when nothing matches.
  auto list = MakeProcessListAt("/nonexistent/proc");
  EXPECT_TRUE(Snapshot(*list).empty());
  EXPECT_FALSE(IsRunningProcess(*list, "init"));
  EXPECT_EQ(GetPID(*list, "init"), 0u);
}

// Any user can start a program of any name: a copy of a sleeper named
// CvBackup.exe run as nobody is no sibling for any lookup, while one run as
// root is, whichever has the lower id.
TEST(SystemProcessList, AnotherUsersProcessOfTheNameIsNoSibling) {
  TempDir dir;
  // The temporary folder itself must be opened as well as the folders below it, otherwise nobody
  // could not reach the copies to run them.
  OpenToAll(dir.path());
  const std::string name = UniqueName("CvBackup");
  const fs::path exe = CopyProgram("cvb_sleeper", OpenToAll(dir.path() / "a") / name);
  const fs::path backup = CopyProgram("cvb_sleeper", OpenToAll(dir.path() / "b") / image::kBackup);
  auto list = MakeSystemProcessList();

  Spawned fake(exe, kNobody);
  Spawned fake_backup(backup, kNobody);
  ASSERT_TRUE(Contains(Snapshot(*list), fake.pid(), name)) << "it is listed";
  EXPECT_FALSE(list->Privileged(fake.pid()));
  EXPECT_FALSE(IsRunningProcess(*list, name));
  EXPECT_EQ(GetPID(*list, name), 0u);
  EXPECT_EQ(FindRunningProcess(*list, name), 0u);
  // The backup service's name is fixed, so a real one may be running here. The test can rule out
  // the fake pid but cannot expect 0.
  EXPECT_NE(FindRunningProcess(*list, image::kBackup), fake_backup.pid());

  // These run as the user of the test itself, so the checks below hold only when that user counts
  // as privileged, as root does. The fakes still run, so a lookup has to pass over a process whose
  // name matches and look further.
  Spawned real(exe);
  Spawned real_backup(backup);
  EXPECT_TRUE(list->Privileged(real.pid()));
  EXPECT_TRUE(IsRunningProcess(*list, name));
  EXPECT_EQ(GetPID(*list, name), real.pid());
  EXPECT_EQ(FindRunningProcess(*list, name), real.pid());
  EXPECT_TRUE(IsRunningProcess(*list, image::kBackupLower));
  EXPECT_NE(FindRunningProcess(*list, image::kBackup), fake_backup.pid());
}

// Who counts as privileged, from /proc/PID/status and /proc/PID/cgroup.
struct PrivilegeCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters and
  // digits only.
  const char* name;
  const char* uids;    // the Uid line: real, effective, saved, file system
  const char* cgroup;  // nullptr: no such file
  bool privileged;
};

// There are two ways to count. One is root in the Uid line, where real or effective alone is not
// enough: 1000 0 0 0 is what a set-user-ID program started by an ordinary user shows. The other is
// a control group of a sibling's system unit, also in a group below it. The name must belong to
// the unit itself, so delegated.service/CorvaneSistemasBackup.service fails, as does the same name
// under user.slice. Only the "0::" and "name=systemd" lines are heeded, so a match in the memory
// hierarchy does not help.
const PrivilegeCase kPrivilegeCases[] = {
    {"Root", "0\t0\t0\t0", "0::/user.slice/user-1000.slice/session-2.scope\n", true},
    {"RootOnlyAsRealUser", "0\t1000\t1000\t1000", "0::/\n", false},
    {"RootOnlyAsEffectiveUser", "1000\t0\t0\t0", "0::/\n", false},
    {"Nobody", "65534\t65534\t65534\t65534", "0::/user.slice/user-65534.slice\n", false},
    {"NoCgroupFile", "1000\t1000\t1000\t1000", nullptr, false},
    {"BackupServiceUnit", "998\t998\t998\t998", "0::/system.slice/CorvaneSistemasBackup.service\n",
     true},
    {"AppServerUnitOnCgroupV1", "998\t998\t998\t998",
     "12:pids:/system.slice/other.service\n1:name=systemd:/system.slice/"
     "CorvaneSistemasClientServer.service\n0::/\n",
     true},
    {"GroupInsideTheUnit", "998\t998\t998\t998",
     "0::/system.slice/CorvaneSistemasBackup.service/worker\n", true},
    {"UnitInASliceOfItsOwn", "998\t998\t998\t998",
     "0::/corvane.slice/corvane-apps.slice/CorvaneSistemasBackup.service\n", true},
    {"UsersOwnUnitOfTheName", "1000\t1000\t1000\t1000",
     "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
     "CorvaneSistemasBackup.service\n",
     false},
    {"GroupOfTheNameBelowAnotherUnit", "1000\t1000\t1000\t1000",
     "0::/system.slice/delegated.service/CorvaneSistemasBackup.service\n", false},
    {"AnotherUnit", "998\t998\t998\t998", "0::/system.slice/CorvaneSistemasBackupX.service\n",
     false},
    {"UnitOnlyInAnotherControllersHierarchy", "998\t998\t998\t998",
     "4:memory:/system.slice/CorvaneSistemasBackup.service\n1:name=systemd:/user.slice\n", false},
};

class Privilege : public testing::TestWithParam<PrivilegeCase> {};

TEST_P(Privilege, DecidesWhetherTheProcessCounts) {
  const PrivilegeCase& c = GetParam();
  TempDir dir;
  const fs::path root = dir.path() / "proc";
  fs::create_directories(root / "40");
  fs::create_directory_symlink("/opt/corvane/CvBackup.exe", root / "40" / "exe");
  // The group ids are 0 in each case, also where the answer is false, so membership of root's
  // group must not make a process count.
  WriteAll((root / "40" / "status").string(),
           std::string("Name:\tCvBackup.exe\nUid:\t") + c.uids + "\nGid:\t0\t0\t0\t0\n");
  if (c.cgroup != nullptr) WriteAll((root / "40" / "cgroup").string(), c.cgroup);
  auto list = MakeProcessListAt(root.string());

  // The lookups must follow the same rule as Privileged: where it says no, IsRunningProcess is
  // false and GetPID gives 0 although the name matches exactly.
  EXPECT_EQ(list->Privileged(40), c.privileged);
  EXPECT_EQ(IsRunningProcess(*list, image::kBackup), c.privileged);
  EXPECT_EQ(GetPID(*list, image::kBackup), c.privileged ? 40u : 0u);
  EXPECT_FALSE(list->Privileged(41)) << "a process that has gone";
}

INSTANTIATE_TEST_SUITE_P(Cases, Privilege, testing::ValuesIn(kPrivilegeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cvb
