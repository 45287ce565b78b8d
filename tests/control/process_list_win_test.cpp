// The Windows process list and the lookups over it, against real Wine
// processes: copies of the stand-in under the siblings' image names.  Under
// Wine every process runs as the same ordinary user, so the sibling services
// are registered (not started) configured to run as that user: then the
// copies count, as a sibling's processes count on Windows when its service
// runs under that account.  The account rule itself is tested on identifiers
// built in memory.
#include <windows.h>

#include <sddl.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/owner_win.h"
#include "base/wide_win.h"
#include "control/process_account_win.h"
#include "control/process_control.h"
#include "control/process_list.h"
#include "win/standin.h"
#include "win/win_fixture.h"

namespace cvb {
namespace {

using test::RegisteredService;
using test::StandinProcess;
using test::TempDir;

// The pids the system's snapshot lists under `image`, in its order.
std::vector<DWORD> SnapshotPids(const std::wstring& image) {
  std::vector<DWORD> pids;
  const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is filled in beforehand, and the list would then come
  // back empty.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    // This comparison is exact, so a search for CvBackup.exe leaves CVBACKUP.EXE out.
    if (image == entry.szExeFile) pids.push_back(entry.th32ProcessID);
  }
  return pids;
}

// Sorted by pid, so the order of the walk is lost. Tests that depend on the order use
// SnapshotPids.
std::map<std::uint32_t, std::string> Listed(ProcessList& list) {
  std::map<std::uint32_t, std::string> seen;
  list.Walk([&](std::uint32_t pid, std::string_view image) {
    seen.emplace(pid, std::string(image));
    return true;
  });
  return seen;
}

// The sibling services registered with the stand-in, configured to run as
// `account`.
struct Siblings {
  // The command line is quoted because the path may contain spaces. An empty `account` registers
  // the services as LocalSystem. The lookups count an ordinary user's processes only while this
  // object lives, so a test must keep it until its last lookup.
  explicit Siblings(const std::wstring& account)
      : backup(Widen(kBackupService), L"\"" + test::StandinPath().wstring() + L"\"", account),
        app_server(Widen(kAppServerService), L"\"" + test::StandinPath().wstring() + L"\"",
                   account) {}
  RegisteredService backup;
  RegisteredService app_server;
};

class ProcessListWin : public ::testing::Test {
 protected:
  TempDir dir_{"cvb-procs", "C:\\"};
  // One list serves all the lookups of a test, so whatever it keeps from one lookup is still there
  // at the next.
  std::unique_ptr<ProcessList> list_ = MakeSystemProcessList();
};

TEST_F(ProcessListWin, ListsWineProcessesByFileNameInTheirLetterCase) {
  StandinProcess upper(dir_.path() / "a" / "CVBACKUP.EXE");
  StandinProcess mixed(dir_.path() / "b" / "CvBackup.exe");
  const auto seen = Listed(*list_);
  // at() throws when the pid was not listed, which fails the test instead of comparing with an
  // empty name.
  EXPECT_EQ(seen.at(upper.pid()), "CVBACKUP.EXE");
  EXPECT_EQ(seen.at(mixed.pid()), "CvBackup.exe");
  wchar_t self[MAX_PATH];
  // The returned length does not count the closing null, so it serves directly as the length of
  // the string below.
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  EXPECT_EQ(seen.at(GetCurrentProcessId()),
            Narrow(std::filesystem::path(std::wstring(self, n)).filename().wstring()));
}

TEST_F(ProcessListWin, LookupsFindTheSiblingsByTheirRules) {
  // Must come before the lookups. The copies run as an ordinary user, and without this
  // registration none of them would count as a sibling.
  Siblings siblings(test::CurrentAccount());
  StandinProcess mixed(dir_.path() / "a" / "CvBackup.exe");
  StandinProcess upper(dir_.path() / "b" / "CVBACKUP.EXE");
  StandinProcess lower(dir_.path() / "c" / "cvclienteservidor.exe");
  const std::vector<DWORD> backups_first = SnapshotPids(L"CvBackup.exe");
  // Makes sure that no other CvBackup.exe runs, since GetPID could then rightly give a pid that
  // the table does not expect.
  ASSERT_EQ(backups_first, std::vector<DWORD>{mixed.pid()});

  struct Case {
    const char* query;
    bool running;         // IsRunningProcess
    std::uint32_t exact;  // GetPID
  };
  // The second column ignores letter case and the third does not: "cvbackup.exe" is running
  // through either copy, yet no process is spelled that way, so its exact pid is 0. A query has to
  // be the whole file name, so neither a missing ".exe" nor a full path matches.
  const Case cases[] = {
      {"cvbackup.exe", true, 0},
      {"CvBackup.exe", true, mixed.pid()},
      {"CVBACKUP.EXE", true, upper.pid()},
      {"CvClienteServidor.exe", true, 0},
      {"cvclienteservidor.exe", true, lower.pid()},
      {"CvBackup", false, 0},
      {"CVBACKUP.EX\xC3\x89", false, 0},  // É is not upper-cased
      {"C:\\CvBackup.exe", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(IsRunningProcess(*list_, c.query), c.running);
    EXPECT_EQ(GetPID(*list_, c.query), c.exact);
  }
}

TEST_F(ProcessListWin, TwoOfOneNameGetPidGivesTheOneTheSnapshotListsFirst) {
  Siblings siblings(test::CurrentAccount());
  StandinProcess one(dir_.path() / "a" / "CvClienteServidor.exe");
  StandinProcess two(dir_.path() / "b" / "CvClienteServidor.exe");
  // The test asks the system for the order instead of assuming that the older process or the lower
  // pid comes first. Both lookups must then agree with its first entry.
  const std::vector<DWORD> order = SnapshotPids(L"CvClienteServidor.exe");
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(GetPID(*list_, image::kAppServer), order.front());
  EXPECT_EQ(FindRunningProcess(*list_, image::kAppServer), order.front());
}

// Siblings configured as LocalSystem (or not registered): a program of the
// sibling's name that an ordinary user runs is not the sibling.
TEST_F(ProcessListWin, ProgramsOfOrdinaryUsersAreNotSiblings) {
  StandinProcess backup(dir_.path() / "a" / "CvBackup.exe");
  StandinProcess server(dir_.path() / "b" / "CvClienteServidor.exe");
  // The two programs keep running through both rounds, so only the registration differs between
  // them.
  for (const bool registered : {false, true}) {
    SCOPED_TRACE(registered ? "registered as LocalSystem" : "not registered");
    std::optional<Siblings> siblings;
    // The optional is made anew in each round, so the services are registered only during the
    // second one.
    if (registered) siblings.emplace(L"");
    // The program is still listed, so the refusals below come from its account and not from a
    // missing name.
    EXPECT_EQ(Listed(*list_).count(backup.pid()), 1u);
    EXPECT_FALSE(IsRunningProcess(*list_, image::kBackup));
    EXPECT_EQ(GetPID(*list_, image::kAppServer), 0u);
    EXPECT_FALSE(list_->Privileged(server.pid()));
  }
}

TEST_F(ProcessListWin, APrivilegedProcessThatEndedIsNoLongerPrivileged) {
  Siblings siblings(test::CurrentAccount());
  // Declared outside the block so that the number outlives the process.
  std::uint32_t pid = 0;
  {
    StandinProcess backup(dir_.path() / "a" / "CvBackup.exe");
    pid = backup.pid();
    EXPECT_TRUE(list_->Privileged(pid));
  }
  // The services are still registered, so only the end of the process can change the answer. A
  // verdict remembered by pid would still say true here.
  EXPECT_FALSE(list_->Privileged(pid));
}

// The system's answers the rule is built on, as Wine gives them.
TEST(ProcessAccountsWin, TokenUserAndConfiguredAccountsComeFromTheSystem) {
  // The same account is reached in two ways: from the token of a running process, and from the
  // name a service is configured with. The sibling rule compares such identifiers, so both ways
  // must give the same bytes.
  const std::optional<SidBytes> self = ProcessUser(GetCurrentProcessId());
  ASSERT_TRUE(self.has_value());
  const std::optional<SidBytes> account =
      LookupAccount(AccountLookupName(test::CurrentAccount(), ComputerName()));
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(*self, *account);

  // No value means that there is no such service, which differs from a service registered without
  // an account.
  EXPECT_EQ(ConfiguredAccount(L"CvbNoSuchService"), std::nullopt);
  {
    RegisteredService service(L"CvbAccountProbe", L"\"C:\\nothing.exe\"", L".\\someone");
    // The account comes back as it was configured, with the ".\" still in place. Putting in the
    // computer's name is left to AccountLookupName.
    EXPECT_EQ(ConfiguredAccount(L"CvbAccountProbe"), std::wstring(L".\\someone"));
  }
  {
    RegisteredService service(L"CvbAccountProbe", L"\"C:\\nothing.exe\"", L"");
    // An empty account is reported as LocalSystem, the account Windows gives a service when none
    // is named.
    EXPECT_EQ(ConfiguredAccount(L"CvbAccountProbe"), std::wstring(L"LocalSystem"));
  }
}

// Turns the text form of an identifier into its bytes. The system allocates the result, and it
// must be released with LocalFree, so the bytes are copied out before `sid` goes out of scope.
SidBytes Sid(const wchar_t* text) {
  LocalMemory<void> sid;
  // Throws because gtest's ASSERT macros can only be used in functions that return void.
  if (!ConvertStringSidToSidW(text, sid.put())) throw std::runtime_error("bad SID text");
  const BYTE* bytes = static_cast<const BYTE*>(sid.get());
  return SidBytes(bytes, bytes + GetLengthSid(sid.get()));
}

TEST(ProcessAccountsWin, LookupNamesOfConfiguredAccounts) {
  // Three rewrites are expected. An empty name and LocalSystem, in any letter case and also after
  // ".\", become NT AUTHORITY\SYSTEM. Any other name after ".\" gets the computer's name, so
  // .\backup turns into SERVER1\backup. A name that already has a domain, or has the form
  // user@domain, stays as it is.
  const struct {
    const wchar_t* configured;
    const wchar_t* lookup;
  } cases[] = {
      {L"", L"NT AUTHORITY\\SYSTEM"},
      {L"LocalSystem", L"NT AUTHORITY\\SYSTEM"},
      {L"localsystem", L"NT AUTHORITY\\SYSTEM"},
      {L".\\LocalSystem", L"NT AUTHORITY\\SYSTEM"},
      {L".\\backup", L"SERVER1\\backup"},
      {L"NT AUTHORITY\\LocalService", L"NT AUTHORITY\\LocalService"},
      {L"CORP\\svc-backup", L"CORP\\svc-backup"},
      {L"svc@corp.example", L"svc@corp.example"},
      {L"NT SERVICE\\CorvaneSistemasBackup", L"NT SERVICE\\CorvaneSistemasBackup"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AccountLookupName(c.configured, L"SERVER1"), c.lookup) << Narrow(c.configured);
  }
}

TEST(ProcessAccountsWin, SiblingAccountRule) {
  // The directory the lookups answer from.
  const std::map<std::wstring, SidBytes> directory = {
      {L"NT AUTHORITY\\SYSTEM", Sid(L"S-1-5-18")},
      {L"SERVER1\\backup", Sid(L"S-1-5-21-1-2-3-1001")},
      {L"CORP\\svc-backup", Sid(L"S-1-5-21-7-8-9-2001")},
  };
  const AccountLookup lookup = [&](const std::wstring& name) -> std::optional<SidBytes> {
    const auto it = directory.find(name);
    if (it == directory.end()) return std::nullopt;
    return it->second;
  };
  // S-1-5-18, -19 and -20 are LocalSystem, LocalService and NetworkService, which count with
  // nothing configured. Another user counts only when one of the configured names leads to exactly
  // its identifier: .\backup becomes SERVER1\backup, which the directory maps to the one ending in
  // 1001, so that user is a sibling and the one ending in 1002 is not. One match among several
  // names is enough.
  const struct {
    const wchar_t* user;
    std::vector<std::wstring> configured;
    bool sibling;
  } cases[] = {
      {L"S-1-5-18", {}, true},
      {L"S-1-5-19", {}, true},
      {L"S-1-5-20", {}, true},
      {L"S-1-5-32-544", {L"LocalSystem"}, false},  // Administrators is not an account
      {L"S-1-5-21-1-2-3-1001", {L"LocalSystem", L"LocalSystem"}, false},
      {L"S-1-5-21-1-2-3-1001", {L"LocalSystem", L".\\backup"}, true},
      {L"S-1-5-21-1-2-3-1001", {L"CORP\\svc-backup"}, false},
      {L"S-1-5-21-7-8-9-2001", {L"", L"CORP\\svc-backup"}, true},
      {L"S-1-5-21-1-2-3-1002", {L".\\backup", L"CORP\\svc-backup"}, false},
      {L"S-1-5-21-1-2-3-1001", {L".\\unknown"}, false},
  };
  for (const auto& c : cases) {
    SidBytes user = Sid(c.user);
    EXPECT_EQ(IsSiblingAccount(user.data(), c.configured, L"SERVER1", lookup), c.sibling)
        << Narrow(c.user) << " with " << c.configured.size() << " configured";
  }
  // A process whose user is not known is no sibling, whatever is configured.
  EXPECT_FALSE(IsSiblingAccount(nullptr, {L"LocalSystem"}, L"SERVER1", lookup));
}

}  // namespace
}  // namespace cvb
