// The service-control tool: which tools are accepted, and how they are run
// and reaped.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/owner_posix.h"
#include "control/process_control.h"
#include "control/service_control.h"
#include "control/test_programs_posix.h"
#include "harness/child_process.h"
#include "harness/temp_dir.h"

namespace cvb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CopyProgram;
using test::TempDir;

using test::kNobody;

using test::WaitFor;

struct Child {
  pid_t pid;
  char state;
};

// The children of this process as /proc shows them, zombies included.
std::vector<Child> OwnChildren() {
  std::vector<Child> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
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

class ServiceTool : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OwnChildren().empty()) << "the test starts without children";
  }

  // A copy of the stand-in tool that records every start in `record_`.
  std::string RecordingTool() {
    const fs::path tool = CopyProgram("cvb_tool", dir_.path() / "tool");
    record_ = tool.string() + ".record";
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
  const UniqueFd own_fd(open("/dev/null", O_RDONLY));
  ASSERT_TRUE(own_fd);
  struct sigaction ignore {
  }, previous_pipe{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous_pipe);
  sigset_t term, previous_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &previous_mask);
  {
    auto control = MakeSystemServiceControl(tool);
    RunServiceCommand(*control, action::kStop, kAppServerService);
    RunServiceCommand(*control, action::kStart, "x; touch " + marker.string() + " $(id)");
    ASSERT_TRUE(WaitFor([&] { return Records().size() == 2 && NoChildLeft(); }));
  }
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  sigaction(SIGPIPE, &previous_pipe, nullptr);

  std::vector<std::string> records = Records();
  std::sort(records.begin(), records.end());
  const std::string how = " stdio=1 extra_fds=0 sigmask_empty=1 sigpipe_default=1";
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
  ASSERT_EQ(children.size(), 1u);
  EXPECT_NE(children[0].state, 'Z');
  ASSERT_EQ(kill(children[0].pid, SIGKILL), 0);
  EXPECT_TRUE(WaitFor([&] { return NoChildLeft(); })) << "the ended tool is reaped";
}

// As the process ends, the tools it started are waited for (within a
// limit): a start given at the stop must reach the service manager.
TEST_F(ServiceTool, WaitForToolsWaitsUntilTheToolsEnded) {
  const std::string tool = CopyProgram("cvb_sleeper", dir_.path() / "slow-tool").string();
  auto control = MakeSystemServiceControl(tool);
  EXPECT_TRUE(control->WaitForTools(0ms)) << "nothing started: nothing to wait for";
  RunServiceCommand(*control, action::kStart, kAppServerService);
  EXPECT_FALSE(control->WaitForTools(200ms)) << "the tool still runs";
  std::vector<Child> children = OwnChildren();
  ASSERT_EQ(children.size(), 1u);
  std::thread ender([pid = children[0].pid] {
    std::this_thread::sleep_for(100ms);
    kill(pid, SIGTERM);
  });
  EXPECT_TRUE(control->WaitForTools(30s));
  ender.join();
  EXPECT_TRUE(NoChildLeft()) << "reaped before WaitForTools returned";
}

// The fields of /proc/PID/status that tell how a process takes signals.
struct SignalState {
  std::uint64_t blocked = ~0ull;
  std::uint64_t ignored = ~0ull;
  std::string state;
};

SignalState ReadSignalState(pid_t pid) {
  SignalState out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    if (key == "SigBlk") out.blocked = std::stoull(value, nullptr, 16);
    if (key == "SigIgn") out.ignored = std::stoull(value, nullptr, 16);
    if (key == "State") out.state = value.substr(0, 1);
  }
  return out;
}

constexpr std::uint64_t SignalBit(int sig) { return 1ull << (sig - 1); }

// A tool may start the program itself (as scripts/demo/service-control.sh
// does), also the start a nightly restart owes at the stop.  What it starts
// must take signals as any program does: nothing blocked, the stop signals
// not ignored, and SIGTERM ends it.  The tool runs in a session of its own,
// which a terminal's Ctrl-C or hang-up does not reach.
TEST_F(ServiceTool, WhatTheToolStartsAtTheStopTakesTheStopSignals) {
  const fs::path tool = dir_.path() / "starting-tool";
  const fs::path record = dir_.path() / "started";
  {
    std::ofstream script(tool);
    script << "#!/bin/sh\n"
              "sleep 300 </dev/null >/dev/null 2>&1 &\n"
              "echo \"$! $$ $(cut -d' ' -f6 /proc/$$/stat)\" >" +
                  record.string() +
                  ".new\n"
                  "mv " +
                  record.string() + ".new " + record.string() + "\n";
  }
  fs::permissions(tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  auto control = MakeSystemServiceControl(tool.string());
  RunServiceCommand(*control, action::kStart, kAppServerService);
  ASSERT_TRUE(control->WaitForTools(30s)) << "the tool did not end";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(record); }, 30s)) << "the tool wrote no record";
  pid_t program = 0, tool_pid = 0, tool_session = 0;
  std::istringstream(test::ReadFile(record.string())) >> program >> tool_pid >> tool_session;
  ASSERT_GT(program, 0);
  EXPECT_EQ(tool_session, tool_pid) << "the tool leads a session of its own";

  const SignalState started = ReadSignalState(program);
  EXPECT_EQ(started.blocked, 0u) << std::hex << "SigBlk " << started.blocked;
  // (The shell itself ignores SIGINT and SIGQUIT in a job it starts in the
  // background.)
  EXPECT_EQ(started.ignored & (SignalBit(SIGTERM) | SignalBit(SIGHUP)), 0u)
      << std::hex << "SigIgn " << started.ignored;
  ASSERT_EQ(kill(program, SIGTERM), 0);
  const bool ended = WaitFor(
      [&] {
        const std::string state = ReadSignalState(program).state;
        return state.empty() || state == "Z";
      },
      10s);
  if (!ended) kill(program, SIGKILL);
  EXPECT_TRUE(ended) << "SIGTERM did not end the program the tool started";
}

TEST_F(ServiceTool, AThousandCommandsLeaveNoZombie) {
  const std::string tool = CopyProgram("cvb_tool", dir_.path() / "quick-tool").string();
  auto control = MakeSystemServiceControl(tool);
  // From two threads at once, as the main thread and the nightly thread may.
  const auto issue = [&](const char* action) {
    for (int i = 0; i < 500; ++i) RunServiceCommand(*control, action, kBackupService);
  };
  std::thread other(issue, action::kStop);
  issue(action::kStart);
  other.join();
  EXPECT_TRUE(WaitFor([&] { return NoChildLeft(); }))
      << OwnChildren().size() << " children left, zombies among them";
}

// The tool runs with the service's rights: one that someone else could
// change, or that would be found through the caller's PATH, is refused when
// the object is made, saying why.
struct RefusedTool {
  const char* name;
  // Prepares the tool below `dir`; returns the setting's value.
  std::function<std::string(const fs::path& dir)> prepare;
  const char* why;
};

const RefusedTool kRefusedTools[] = {
    {"Empty", [](const fs::path&) { return std::string(); }, "the name is empty"},
    {"RelativePath", [](const fs::path&) { return std::string("bin/tool"); },
     "give an absolute path or a bare name"},
    {"Missing", [](const fs::path& d) { return (d / "missing" / "tool").string(); },
     "No such file or directory"},
    {"FolderOthersCanWrite",
     [](const fs::path& d) {
       const fs::path tool = CopyProgram("cvb_tool", d / "open" / "tool");
       fs::permissions(d / "open", fs::perms::all);
       return tool.string();
     },
     "/open\" can be written by group or others (mode 0777)"},
    {"FolderOfNobody",
     [](const fs::path& d) {
       const fs::path tool = CopyProgram("cvb_tool", d / "nobodys" / "tool");
       if (chown((d / "nobodys").c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << "chown";
       return tool.string();
     },
     "/nobodys\" belongs to user id 65534, neither root nor the service's account"},
    {"FileOfNobody",
     [](const fs::path& d) {
       const fs::path tool = CopyProgram("cvb_tool", d / "bin" / "tool");
       if (chown(tool.c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << "chown";
       return tool.string();
     },
     "/bin/tool\" belongs to user id 65534, neither root nor the service's account"},
    {"FileGroupCanWrite",
     [](const fs::path& d) {
       const fs::path tool = CopyProgram("cvb_tool", d / "bin" / "tool");
       fs::permissions(tool, fs::perms::group_write, fs::perm_options::add);
       return tool.string();
     },
     "/bin/tool\" can be written by group or others (mode 0775)"},
    {"LinkToAFileInAFolderOthersCanWrite",
     [](const fs::path& d) {
       CopyProgram("cvb_tool", d / "open" / "tool");
       fs::permissions(d / "open", fs::perms::all);
       fs::create_directories(d / "bin");
       fs::create_symlink(d / "open" / "tool", d / "bin" / "tool");
       return (d / "bin" / "tool").string();
     },
     "/open\" can be written by group or others (mode 0777)"},
    {"Folder",
     [](const fs::path& d) {
       fs::create_directories(d / "bin" / "tool");
       return (d / "bin" / "tool").string();
     },
     "/bin/tool\" is not a regular file"},
    {"BareNameOnlyOnTheCallersPath",
     [](const fs::path& d) {
       CopyProgram("cvb_tool", d / "bin" / "cvb-path-only-tool");
       setenv("PATH", ((d / "bin").string() + ":" + getenv("PATH")).c_str(), 1);
       return std::string("cvb-path-only-tool");
     },
     "a bare name is looked for in /usr/sbin:/usr/bin:/sbin:/bin only, and it is not there"},
};

class RefusedServiceTool : public ServiceTool, public testing::WithParamInterface<RefusedTool> {
 protected:
  void TearDown() override { setenv("PATH", path_.c_str(), 1); }
  const std::string path_ = getenv("PATH");
};

TEST_P(RefusedServiceTool, IsRefusedWhenTheObjectIsMade) {
  const std::string tool = GetParam().prepare(dir_.path());
  try {
    auto control = MakeSystemServiceControl(tool);
    ADD_FAILURE() << "accepted: " << tool;
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_TRUE(message.starts_with("The service-control tool '" + tool +
                                    "' (setting ServiceControlTool) is refused: "))
        << message;
    EXPECT_NE(message.find(GetParam().why), std::string::npos) << message;
  }
  EXPECT_TRUE(OwnChildren().empty());
}

INSTANTIATE_TEST_SUITE_P(Tools, RefusedServiceTool, testing::ValuesIn(kRefusedTools),
                         [](const auto& info) { return std::string(info.param.name); });

// A bare name is found in the system's folders whatever the caller's PATH
// says, and a link is followed to the file it names.
TEST_F(ServiceTool, BareNameIsFoundInTheSystemFoldersOnly) {
  const std::string path = getenv("PATH");
  CopyProgram("cvb_tool", dir_.path() / "bin" / "true");
  setenv("PATH", (dir_.path() / "bin").string().c_str(), 1);
  std::unique_ptr<ServiceControl> control;
  EXPECT_NO_THROW(control = MakeSystemServiceControl("true"));
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(control);
  RunServiceCommand(*control, action::kStart, kBackupService);
  EXPECT_TRUE(WaitFor([&] { return NoChildLeft(); }));
  EXPECT_FALSE(fs::exists(dir_.path() / "bin" / "true.record")) << "the copy on PATH ran";

  fs::create_directories(dir_.path() / "links");
  fs::create_symlink(RecordingTool(), dir_.path() / "links" / "tool");
  control = MakeSystemServiceControl((dir_.path() / "links" / "tool").string());
  RunServiceCommand(*control, action::kStop, kBackupService);
  EXPECT_TRUE(WaitFor([&] { return Records().size() == 1 && NoChildLeft(); }));
}

// The administrator hears of a tool that cannot be started once per run of
// failures, not at every command.
TEST_F(ServiceTool, ToolGoneIsReportedOnceUntilItRunsAgain) {
  const fs::path tool = CopyProgram("cvb_tool", dir_.path() / "tool");
  std::vector<std::string> reports;
  auto control =
      MakeSystemServiceControl(tool.string(), [&](const std::string& m) { reports.push_back(m); });
  fs::remove(tool);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NO_THROW(RunServiceCommand(*control, action::kStart, kBackupService));
  }
  EXPECT_TRUE(OwnChildren().empty());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("'" + tool.string() + "'"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("No such file or directory"), std::string::npos) << reports[0];

  CopyProgram("cvb_tool", tool);
  RunServiceCommand(*control, action::kStart, kBackupService);
  EXPECT_EQ(reports.size(), 1u);
  ASSERT_TRUE(WaitFor([&] { return NoChildLeft(); }));

  fs::remove(tool);
  RunServiceCommand(*control, action::kStart, kBackupService);
  RunServiceCommand(*control, action::kStop, kBackupService);
  EXPECT_EQ(reports.size(), 2u) << "a new run of failures is reported again";
}

}  // namespace
}  // namespace cvb
