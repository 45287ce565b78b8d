#include <windows.h>

#include <sddl.h>

#include <string>

#include "base/identity.h"
#include "base/owner_win.h"
#include "base/trusted_file.h"
#include "base/trusted_file_win.h"
#include "base/wide_win.h"
#include "config/settings_file_win.h"
#include "host/event_sources_win.h"
#include "host/executable_path.h"
#include "host/install_report.h"
#include "host/install_win.h"
#include "host/service_recovery_win.h"
#include "host/system_host.h"

namespace cvb {

namespace {

[[noreturn]] void RaiseLastError() { throw std::runtime_error(WindowsErrorText(GetLastError())); }

UniqueServiceHandle OpenManager() {
  UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) throw ServiceManagerUnavailable(ServiceManagerUnavailableText(GetLastError()));
  return manager;
}

}  // namespace

std::string ServiceManagerUnavailableText(unsigned long error) {
  return "The service control manager cannot be opened (system error " + std::to_string(error) +
         "): " + WindowsErrorText(error);
}

std::string QuotedProgramPath(const std::string& path) {
  return path.find(' ') == std::string::npos ? path : "\"" + path + "\"";
}

std::string SettingsFolderSddl() {
  // Protected (no inherited entries): SYSTEM and Administrators, full
  // access, inherited by the files and folders made inside.
  return "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
}

void CreateSettingsFolder(const std::string& folder) {
  LocalMemory<void> descriptor;
  const std::wstring sddl = Widen(SettingsFolderSddl());
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            descriptor.put(), nullptr)) {
    RaiseLastError();
  }
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = descriptor.get();
  const BOOL made = CreateDirectoryW(Widen(folder).c_str(), &attributes);
  const DWORD error = GetLastError();
  descriptor.reset();
  if (!made && error != ERROR_ALREADY_EXISTS) {
    throw std::runtime_error(WindowsErrorText(error));
  }
  // A folder that is already there may have been made by anyone (every user
  // can make folders in %ProgramData%): kept only when nobody but the
  // administrators can change it, never adopted otherwise.
  if (!made) {
    const std::string reason = UntrustedFolderReason(folder);
    if (!reason.empty()) {
      throw std::runtime_error("The settings folder was already there and is not safe to keep: " +
                               reason + ". Or remove the folder and install again");
    }
  }
}

void InstallService() {
  const std::string exe = ExecutablePath();
  if (exe.empty()) RaiseLastError();
  // The service runs as SYSTEM from this folder: a folder that users can
  // write lets them put a DLL beside it that the service loads.
  const std::string untrusted = UntrustedFileReason(exe);
  if (!untrusted.empty()) {
    throw std::runtime_error("The program cannot be installed where others can change it: " +
                             untrusted);
  }
  CreateSettingsFolder(DefaultSettingsFolder());
  const UniqueServiceHandle manager = OpenManager();
  const std::wstring name = Widen(kServiceName);
  const std::wstring display = Widen(kDisplayName);
  const std::wstring path = Widen(QuotedProgramPath(exe));
  UniqueServiceHandle service(
      CreateServiceW(manager.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                     SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, SERVICE_AUTO_START,
                     SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr, nullptr, L""));
  if (!service) RaiseLastError();
  // Recovery and the event sources belong to the registration: without
  // them the service is not installed, and nothing of it is left behind.
  try {
    SetServiceRecovery(service.get());
    RegisterEventSources(exe);
  } catch (...) {
    (void)DeleteService(service.get());
    try {
      RemoveEventSources();
    } catch (const std::exception&) {
      // the first failure is the one reported
    }
    throw;
  }
}

void UninstallService() {
  const UniqueServiceHandle manager = OpenManager();
  const std::wstring name = Widen(kServiceName);
  UniqueServiceHandle service(OpenServiceW(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
  if (!service) RaiseLastError();
  if (!DeleteService(service.get())) RaiseLastError();
  RemoveEventSources();
  // The settings folder goes too when it holds nothing; the administrator's
  // settings, when there are any, are kept for the next installation.
  (void)RemoveDirectoryW(Widen(DefaultSettingsFolder()).c_str());
}

}  // namespace cvb
