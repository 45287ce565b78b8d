// The service-control tool on Windows: the system's `sc`, started through the
// shell, hidden, as
//   ShellExecuteW(nullptr, L"open", L"<system folder>\\sc.exe", L" stop <service>", L"",
//                 SW_HIDE)
// and not waited for.  It is named by its full path in the system folder
// (GetSystemDirectoryW): a bare `sc` would be looked for in the current folder
// and along PATH first, where others may put a program of that name.  The setting
// ServiceControlTool is not used here.  What the tool then does (a service that refuses, one
// already stopped) goes unnoticed; a tool that cannot be launched at all is told to the
// administrator through `report`, once for each run of failures with the same
// cause.
#include "control/service_control_win.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "base/wide_win.h"

namespace cvb {

namespace {

// ShellExecuteW's own failure codes (0 to 32) in words; the rest of them
// are system error codes (file not found, access denied, ...).
std::string LaunchFailureText(std::intptr_t code) {
  switch (code) {
    case 0:
      return "the system is out of memory or resources";
    case SE_ERR_SHARE:
      return "a sharing violation occurred";
    case SE_ERR_ASSOCINCOMPLETE:
    case SE_ERR_NOASSOC:
      return "no application is associated with the file";
    case SE_ERR_DDETIMEOUT:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDEBUSY:
      return "the shell's DDE request failed";
    case SE_ERR_DLLNOTFOUND:
      return "a library the shell needs was not found";
    default:
      return WindowsErrorText(static_cast<std::uint32_t>(code));
  }
}

class ShellServiceControl : public ServiceControl {
 public:
  ShellServiceControl(std::wstring file, std::function<void(const std::string&)> report)
      : file_(std::move(file)), report_(std::move(report)) {}

  void Run(const std::string& action, const std::string& service) override {
    const std::wstring parameters = L" " + Widen(action) + L" " + Widen(service);
    const HINSTANCE result =
        ShellExecuteW(nullptr, L"open", file_.c_str(), parameters.c_str(), L"", SW_HIDE);
    const auto code = reinterpret_cast<std::intptr_t>(result);
    ReportOutcome(code > 32 ? kLaunched : code);
  }

 private:
  static constexpr std::intptr_t kLaunched = -1;

  // Reports the first failure of a run of equal failures; a launch ends the
  // run.  Run() is called from the main thread and the nightly thread.
  void ReportOutcome(std::intptr_t code) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (code == last_) return;
      last_ = code;
    }
    if (code == kLaunched || !report_) return;
    report_("Cannot run the service-control tool '" + Narrow(file_) + "': " +
            LaunchFailureText(code) + "; the sibling services are not being stopped or started");
  }

  const std::wstring file_;
  const std::function<void(const std::string&)> report_;
  std::mutex mutex_;
  std::intptr_t last_ = kLaunched;
};

}  // namespace

std::unique_ptr<ServiceControl> MakeShellServiceControl(
    std::wstring file, std::function<void(const std::string&)> report) {
  return std::make_unique<ShellServiceControl>(std::move(file), std::move(report));
}

std::wstring SystemServiceControlTool() {
  wchar_t folder[MAX_PATH];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    throw std::runtime_error("Cannot find the system folder for the service-control tool sc.exe: " +
                             WindowsErrorText(GetLastError()));
  }
  return std::wstring(folder, n) + L"\\sc.exe";
}

std::unique_ptr<ServiceControl> MakeSystemServiceControl(
    const std::string&, std::function<void(const std::string&)> report) {
  return std::make_unique<ShellServiceControl>(SystemServiceControlTool(), std::move(report));
}

}  // namespace cvb
