// /install against hostile input: the settings path from the environment, the
// umask, links in the unit folder, an executable others can replace; and the
// sandbox of the unit it writes.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness/child_process.h"

namespace cvb {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::RunToEnd;

constexpr const char* kUnitName = "CorvaneSistemasBackup_upt.service";

class InstallTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::MakeTempDir("install");
    fs::create_directories(dir_ + "/bin");
    fs::create_directories(dir_ + "/units");
    ::chmod((dir_ + "/bin").c_str(), 0755);
    exe_ = dir_ + "/bin/CvBackup_upt";
    fs::copy_file(std::string(CVB_BINARY_DIR) + "/CvBackup_upt", exe_);
  }

  std::map<std::string, std::string> Env(const std::string& settings) const {
    return {{"CVBACKUP_UPT_SETTINGS", settings.empty() ? "\x01unset" : settings},
            {"CVBACKUP_UPT_UNIT_DIR", dir_ + "/units"}};
  }
  // Runs `exe /install` under umask `mask`; its exit status, stderr in err_.
  int Install(const std::string& exe, const std::string& settings, const char* mask = "022") {
    std::string out;
    return RunToEnd({"/bin/sh", "-c", std::string("umask ") + mask + "; exec \"$0\" /install", exe},
                    Env(settings), dir_, &out, &err_);
  }
  std::string UnitPath() const { return dir_ + "/units/" + kUnitName; }
  std::string Unit() const { return ReadFile(UnitPath()); }

  std::string dir_;
  std::string exe_;
  std::string err_;
};

std::string FailureText(const std::string& reason) {
  return "Service \"Atualizador do Serviço de Backup da Corvane Sistemas - CvBackup\" failed to "
         "install with error: \"" +
         reason + "\"\n";
}

// A settings path with a line break used to add a line of its own choosing
// (ExecStartPre=, run as root) to the unit.  Such a path, and a relative one,
// is refused and no unit is written.
struct BadPathCase {
  const char* name;
  const char* settings;
  const char* reason;
};

class InstallRefusesSettingsPath : public InstallTest,
                                   public testing::WithParamInterface<BadPathCase> {};

TEST_P(InstallRefusesSettingsPath, NoUnitIsWritten) {
  const BadPathCase& c = GetParam();
  EXPECT_EQ(Install(exe_, c.settings), 1);
  EXPECT_EQ(err_, FailureText(c.reason));
  EXPECT_FALSE(fs::exists(UnitPath()));
  EXPECT_TRUE(fs::is_empty(dir_ + "/units")) << "no temporary file is left";
}

const char* const kControl =
    "The settings file's path (CVBACKUP_UPT_SETTINGS) holds a control character (a line break, "
    "say): it cannot go into the unit.";

INSTANTIATE_TEST_SUITE_P(
    Paths, InstallRefusesSettingsPath,
    testing::Values(BadPathCase{"LineBreakAddsALine",
                                "/etc/x.conf\"\nExecStartPre=/bin/sh -c 'id>/tmp/p'\n#", kControl},
                    BadPathCase{"CarriageReturn", "/etc/x.conf\r", kControl},
                    BadPathCase{"Tab", "/etc/x\t.conf", kControl},
                    BadPathCase{
                        "Relative", "x.conf",
                        "The settings file's path (CVBACKUP_UPT_SETTINGS) \"x.conf\" is not an "
                        "absolute path."}),
    [](const auto& info) { return std::string(info.param.name); });

// Quotes, backslashes, "%" and "$" are written in systemd's syntax: they stay
// part of the one path and cannot end the word or call a specifier.
TEST_F(InstallTest, PathsAreEscapedInSystemdSyntax) {
  const std::string folder = dir_ + "/a%n$USER b";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  const std::string exe = folder + "/CvBackup_upt";
  fs::copy_file(exe_, exe);
  ASSERT_EQ(Install(exe, "/etc/cvb/a\"b\\c%i$HOME 'd'.conf"), 0) << err_;
  const std::string text = Unit();
  EXPECT_NE(text.find("\nExecStart=\"" + dir_ + "/a%%n$$USER b/CvBackup_upt\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find(
          "\nEnvironment=\"CVBACKUP_UPT_SETTINGS=/etc/cvb/a\\\"b\\\\c%%i$HOME \\'d\\'.conf\"\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("\nReadWritePaths=\"" + dir_ + "/a%%n$USER b\"\n"), std::string::npos)
      << text;
}

// With umask 000 the unit used to be written -rw-rw-rw-: anyone could have
// changed what runs as root.  It is 0644 now, whatever the umask.
TEST_F(InstallTest, UnitIsWritten0644WhateverTheUmask) {
  ASSERT_EQ(Install(exe_, "", "000"), 0) << err_;
  struct stat st {};
  ASSERT_EQ(::lstat(UnitPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(fs::read_symlink(dir_ + "/units/multi-user.target.wants/" + kUnitName), UnitPath());
}

// A link in the unit's place is never written through.
TEST_F(InstallTest, LinkInTheUnitsPlaceIsNotFollowed) {
  const std::string victim = dir_ + "/victim";
  test::WriteFile(victim, "untouched\n");
  fs::create_symlink(victim, UnitPath());
  EXPECT_EQ(Install(exe_, ""), 1);
  EXPECT_EQ(err_, FailureText("The specified service already exists."));
  EXPECT_EQ(ReadFile(victim), "untouched\n");
}

// The unit runs the executable as root and the service writes its log beside
// it: an executable or folder that others can write is refused.
struct WritableCase {
  const char* name;
  mode_t exe_mode;
  mode_t folder_mode;
  uid_t folder_owner;  // 0: left as it is
  const char* reason;  // %e: the executable, %d: its folder
};

class InstallRefusesExecutable : public InstallTest,
                                 public testing::WithParamInterface<WritableCase> {};

TEST_P(InstallRefusesExecutable, OthersCouldReplaceWhatRunsAsRoot) {
  const WritableCase& c = GetParam();
  if (c.folder_owner != 0 && ::geteuid() != 0) GTEST_SKIP() << "changing an owner needs root";
  const std::string folder = dir_ + "/bin";
  ASSERT_EQ(::chmod(exe_.c_str(), c.exe_mode), 0);
  ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
  if (c.folder_owner != 0) {
    ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, static_cast<gid_t>(-1)), 0);
  }
  std::string reason = c.reason;
  for (std::size_t at; (at = reason.find("%e")) != std::string::npos;) reason.replace(at, 2, exe_);
  for (std::size_t at; (at = reason.find("%d")) != std::string::npos;) {
    reason.replace(at, 2, folder);
  }
  EXPECT_EQ(Install(exe_, ""), 1);
  EXPECT_EQ(err_, FailureText(reason));
  EXPECT_FALSE(fs::exists(UnitPath()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallRefusesExecutable,
    testing::Values(
        WritableCase{"ExecutableWritableByOthers", 0757, 0755, 0,
                     "The executable \"%e\" can be written by group or others, who could change "
                     "what runs as root: chmod go-w %e"},
        WritableCase{"FolderWritableByGroup", 0755, 0775, 0,
                     "The executable's folder \"%d\" can be written by group or others, who "
                     "could change what runs as root: chmod go-w %d"},
        WritableCase{"FolderLikeTmp", 0755, 01777, 0,
                     "The executable's folder \"%d\" can be written by group or others, who "
                     "could change what runs as root: chmod go-w %d"},
        WritableCase{"FolderOwnedByNobody", 0755, 0755, 65534,
                     "The executable's folder \"%d\" is owned by uid 65534, who could change "
                     "what runs as root: chown root %d"}),
    [](const auto& info) { return std::string(info.param.name); });

// The lines of the unit's [Service] section, as "Name=value".
std::vector<std::string> ServiceLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  bool in_service = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[")) in_service = line == "[Service]";
    if (in_service && line.find('=') != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The unit restarts a failed service, never dumps core and is sandboxed: the
// directives that keep the service to what it needs, each present.
TEST_F(InstallTest, UnitIsSandboxed) {
  ASSERT_EQ(Install(exe_, ""), 0) << err_;
  const std::vector<std::string> lines = ServiceLines(Unit());
  for (const std::string& expected : std::vector<std::string>{
           "Restart=on-failure",
           "KillMode=mixed",
           "LimitCORE=0",
           "UMask=0027",
           "NoNewPrivileges=yes",
           "CapabilityBoundingSet=CAP_SYS_PTRACE CAP_DAC_READ_SEARCH",
           "ProtectSystem=strict",
           "ReadWritePaths=" + dir_ + "/bin",
           "ReadOnlyPaths=/run /dev/shm",
           "RuntimeDirectory=CorvaneSistemasBackup_upt",
           "RuntimeDirectoryMode=0750",
           "MemoryMax=128M",
           "MemorySwapMax=0",
           "ProtectHome=read-only",
           "PrivateTmp=yes",
           "PrivateDevices=yes",
           "ProtectKernelTunables=yes",
           "ProtectKernelModules=yes",
           "ProtectKernelLogs=yes",
           "ProtectControlGroups=yes",
           "ProtectClock=yes",
           "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6",
           "RestrictNamespaces=yes",
           "SystemCallArchitectures=native",
           "SystemCallFilter=@system-service",
       }) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  }
}

// systemd's own rating of the unit (where systemd-analyze is installed): 9.6
// ("UNSAFE") before the sandbox; at most 5.0 ("MEDIUM") is the goal.
TEST_F(InstallTest, SystemdRatesTheUnitAtMostMedium) {
  const char* analyze = "/usr/bin/systemd-analyze";
  if (::access(analyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  ASSERT_EQ(Install(exe_, ""), 0) << err_;
  std::string out, err;
  RunToEnd({analyze, "security", "--offline=true", "--no-pager", UnitPath()}, {}, dir_, &out, &err);
  const std::string mark = "Overall exposure level for " + std::string(kUnitName) + ": ";
  const std::size_t at = out.find(mark);
  ASSERT_NE(at, std::string::npos) << out << err;
  const double exposure = std::stod(out.substr(at + mark.size()));
  EXPECT_LE(exposure, 5.0) << out;
}

}  // namespace
}  // namespace cvb
