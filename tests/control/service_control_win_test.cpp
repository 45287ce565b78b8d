// The service-control tool on Windows: Wine's own sc.exe, started through the
// shell, stopping and starting a stand-in service registered with Wine's
// service control manager.
#include "control/service_control_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/wide_win.h"
#include "control/process_control.h"
#include "control/service_control.h"
#include "win/standin.h"
#include "win/win_fixture.h"

namespace cvb {
namespace {

using test::RegisteredService;
using test::TempDir;
using test::WaitFor;

constexpr const wchar_t* kService = L"CvbStandinSvc";

// The stand-in's stop is held until `release` exists: the tool that sent the
// stop is held in its request meanwhile, so a caller that returns before the
// service has stopped has not waited for the tool.
TEST(ServiceControlWin, StopsAndStartsAServiceWithoutWaitingForTheTool) {
  TempDir dir{"cvb-sc", "C:\\"};
  const auto release = dir.path() / "release";
  RegisteredService service(kService,
                            L"\"" + test::StandinPath().wstring() + L"\" service " + kService +
                                L" \"" + release.wstring() + L"\"",
                            L"");
  ASSERT_TRUE(service.Start()) << GetLastError();
  ASSERT_TRUE(WaitFor([&] { return service.State() == SERVICE_RUNNING; }));

  std::vector<std::string> reports;
  auto control =
      MakeSystemServiceControl("systemctl", [&](const std::string& m) { reports.push_back(m); });
  RunServiceCommand(*control, action::kStop, Narrow(kService));
  EXPECT_NE(service.State(), static_cast<DWORD>(SERVICE_STOPPED));
  // The tool runs on after the call: the stop reaches the service.
  ASSERT_TRUE(WaitFor([&] { return service.State() == SERVICE_STOP_PENDING; }));
  test::WriteAll(release, "");
  ASSERT_TRUE(WaitFor([&] { return service.State() == SERVICE_STOPPED; }));

  RunServiceCommand(*control, action::kStart, Narrow(kService));
  EXPECT_TRUE(WaitFor([&] { return service.State() == SERVICE_RUNNING; }));
  EXPECT_EQ(reports, std::vector<std::string>{});
}

// The system's tool is sc.exe of the system folder by its full path: a
// program named sc.exe in the current folder or along PATH is never run.
TEST(ServiceControlWin, TheSystemFoldersScIsRunNeverOneInTheCurrentFolderOrPath) {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(SystemServiceControlTool(), std::wstring(system, n) + L"\\sc.exe");

  TempDir dir{"cvb-sc", "C:\\"};
  const auto here = dir.path() / "here";
  const auto along_path = dir.path() / "path";
  std::filesystem::create_directories(here);
  std::filesystem::create_directories(along_path);
  for (const auto& folder : {here, along_path}) {
    ASSERT_TRUE(CopyFileW(test::StandinPath().wstring().c_str(),
                          (folder / "sc.exe").wstring().c_str(), FALSE));
  }
  wchar_t old_dir[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, old_dir), 0u);
  const std::wstring old_path = _wgetenv(L"PATH") != nullptr ? _wgetenv(L"PATH") : L"";
  ASSERT_TRUE(SetCurrentDirectoryW(here.wstring().c_str()));
  ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", (along_path.wstring() + L";" + old_path).c_str()));
  _wputenv_s(L"PATH", (along_path.wstring() + L";" + old_path).c_str());

  RegisteredService service(kService,
                            L"\"" + test::StandinPath().wstring() + L"\" service " + kService, L"");
  ASSERT_TRUE(service.Start()) << GetLastError();
  ASSERT_TRUE(WaitFor([&] { return service.State() == SERVICE_RUNNING; }));
  std::vector<std::string> reports;
  auto control =
      MakeSystemServiceControl("systemctl", [&](const std::string& m) { reports.push_back(m); });
  RunServiceCommand(*control, action::kStop, Narrow(kService));
  const bool stopped = WaitFor([&] { return service.State() == SERVICE_STOPPED; });

  SetCurrentDirectoryW(old_dir);
  SetEnvironmentVariableW(L"PATH", old_path.c_str());
  _wputenv_s(L"PATH", old_path.c_str());
  EXPECT_TRUE(stopped) << "the system's sc.exe stops the service";
  EXPECT_FALSE(std::filesystem::exists(here / "sc.exe.args")) << "the current folder's ran";
  EXPECT_FALSE(std::filesystem::exists(along_path / "sc.exe.args")) << "the one along PATH ran";
  EXPECT_EQ(reports, std::vector<std::string>{});
}

// The parameter text the tool receives, through a stand-in tool that writes
// down its command line.
TEST(ServiceControlWin, TheToolReceivesABlankTheActionABlankAndTheService) {
  TempDir dir{"cvb-sc", "C:\\"};
  const auto tool = dir.path() / "tool.exe";
  ASSERT_TRUE(CopyFileW(test::StandinPath().wstring().c_str(), tool.wstring().c_str(), FALSE));
  auto control = MakeShellServiceControl(tool.wstring(), {});
  control->Run(action::kStop, kBackupService);
  const auto args = dir.path() / "tool.exe.args";
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(args); }));
  std::wstring line;
  ASSERT_TRUE(WaitFor([&] {
    const std::string bytes = test::ReadAll(args);
    line.assign(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
    return line.ends_with(L"stop CorvaneSistemasBackup");
  })) << Narrow(line);
  EXPECT_TRUE(line.ends_with(L"  stop CorvaneSistemasBackup")) << Narrow(line);
}

// A tool that cannot be launched is reported once for each run of failures;
// a launch in between starts a new run.
TEST(ServiceControlWin, AToolThatCannotBeLaunchedIsReportedOncePerRun) {
  TempDir dir{"cvb-sc", "C:\\"};
  const auto tool = dir.path() / "tool.exe";
  std::vector<std::string> reports;
  auto control =
      MakeShellServiceControl(tool.wstring(), [&](const std::string& m) { reports.push_back(m); });
  control->Run(action::kStart, kBackupService);
  control->Run(action::kStart, kBackupService);
  control->Run(action::kStop, kAppServerService);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("'" + tool.string() + "'"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find(WindowsErrorText(ERROR_FILE_NOT_FOUND)), std::string::npos)
      << reports[0];

  ASSERT_TRUE(CopyFileW(test::StandinPath().wstring().c_str(), tool.wstring().c_str(), FALSE));
  control->Run(action::kStart, kBackupService);
  EXPECT_EQ(reports.size(), 1u);
  ASSERT_TRUE(WaitFor([&] { return DeleteFileW(tool.wstring().c_str()) != FALSE; }));
  control->Run(action::kStart, kBackupService);
  EXPECT_EQ(reports.size(), 2u);
}

}  // namespace
}  // namespace cvb
