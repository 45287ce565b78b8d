#include <windows.h>

#include <sddl.h>

#include <string>

#include "base/unique_handle_win.h"
#include "base/wide_win.h"
#include "config/settings_file_win.h"
#include "host/executable_path.h"
#include "host/install_win.h"
#include "host/system_host.h"
#include "service/UMain.h"

namespace cvb {

namespace {

[[noreturn]] void RaiseLastError() { throw std::runtime_error(WindowsErrorText(GetLastError())); }

SC_HANDLE OpenManager() {
  const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) throw ServiceManagerError(WindowsErrorText(GetLastError()));
  return manager;
}

}  // namespace

std::string QuotedProgramPath(const std::string& path) {
  return path.find(' ') == std::string::npos ? path : "\"" + path + "\"";
}

std::string SettingsFolderSddl() {
  // Protected (no inherited entries): SYSTEM and Administrators, full
  // access, inherited by the files and folders made inside.
  return "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
}

void CreateSettingsFolder(const std::string& folder) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const std::wstring sddl = Widen(SettingsFolderSddl());
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    RaiseLastError();
  }
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = descriptor;
  const BOOL made = CreateDirectoryW(Widen(folder).c_str(), &attributes);
  const DWORD error = GetLastError();
  (void)LocalFree(descriptor);
  // A folder that is already there is left as the administrator keeps it.
  if (!made && error != ERROR_ALREADY_EXISTS) {
    throw std::runtime_error(WindowsErrorText(error));
  }
}

void InstallService() {
  const std::string exe = ExecutablePath();
  if (exe.empty()) RaiseLastError();
  CreateSettingsFolder(DefaultSettingsFolder());
  UniqueServiceHandle manager(OpenManager());
  const std::wstring name = Widen(kServiceName);
  const std::wstring display = Widen(kDisplayName);
  const std::wstring path = Widen(QuotedProgramPath(exe));
  UniqueServiceHandle service(
      CreateServiceW(manager.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                     SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, SERVICE_AUTO_START,
                     SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr, nullptr, L""));
  if (service.get() == nullptr) RaiseLastError();
}

void UninstallService() {
  UniqueServiceHandle manager(OpenManager());
  const std::wstring name = Widen(kServiceName);
  UniqueServiceHandle service(OpenServiceW(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
  if (service.get() == nullptr) RaiseLastError();
  if (!DeleteService(service.get())) RaiseLastError();
}

}  // namespace cvb
