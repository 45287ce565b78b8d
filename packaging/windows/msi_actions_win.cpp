// The custom actions of the Windows Installer package
// (packaging/windows/CvBackup_upt.wxs), in a DLL that the package carries in
// its Binary table.  They do what the Installer's own tables cannot say, with
// the same code as CvBackup_upt.exe /install:
//
//   CvbSettingsData    immediate: reads the public properties of the
//                      settings, refuses bad values before anything changes,
//                      and hands them to CvbSettings (its CustomActionData,
//                      a hidden property: never in the log), and the
//                      installation folder to CvbServiceRecovery
//   CvbSettings        deferred, as SYSTEM: creates %ProgramData%\CvBackup_upt
//                      protected as /install does (refusing one that others
//                      can change), and writes the settings file there when
//                      there is none: the commented example, then the
//                      settings given.  An existing file is never touched.
//   CvbServiceRecovery deferred, as SYSTEM: the service's failure actions
//                      (restart after 30 s, also on a start that failed) and
//                      its program path quoted, as /install sets them
//   CvbForget          immediate, once the script is written: empties the
//                      password's property and CvbSettings, so that nothing
//                      that lists the properties at the end shows them
//
// The password travels from the property to the file through the Installer's
// own channel (MsiGetProperty / CustomActionData), never on a command line.
#include <windows.h>

#include <msi.h>
#include <msiquery.h>
#include <sddl.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/identity.h"
#include "base/owner_win.h"
#include "base/wide_win.h"
#include "base/wipe.h"
#include "config/settings_file_win.h"
#include "host/install_win.h"
#include "host/service_recovery_win.h"

namespace {

// A setting the package takes as a public property (the setting's name in
// capitals, as msiexec's command line wants public properties).
struct Field {
  const wchar_t* property;
  const char* setting;
};
constexpr std::array<Field, 4> kFields{{
    {L"SERVIDOR_BD_MYSQL", "Servidor_BD_MySql"},
    {L"USUARIO_BD_MYSQL", "Usuario_BD_MySql"},
    {L"FLEETREPORTTABLE", "FleetReportTable"},
    {L"SENHA_BD_MYSQL", "Senha_BD_MySql"},
}};

void WipeWide(std::wstring& text) {
  volatile wchar_t* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

std::wstring Property(MSIHANDLE install, const wchar_t* name) {
  DWORD size = 0;
  wchar_t empty[1] = {0};
  UINT rc = MsiGetPropertyW(install, name, empty, &size);
  if (rc != ERROR_MORE_DATA && rc != ERROR_SUCCESS) {
    throw std::runtime_error("The property " + cvb::Narrow(name) + " cannot be read");
  }
  if (size == 0) return {};
  std::wstring value(size + 1, L'\0');
  size = static_cast<DWORD>(value.size());
  rc = MsiGetPropertyW(install, name, value.data(), &size);
  if (rc != ERROR_SUCCESS) {
    WipeWide(value);
    throw std::runtime_error("The property " + cvb::Narrow(name) + " cannot be read");
  }
  value.resize(size);
  return value;
}

// Shows `text` as the installation's error (in the log and, with a user
// interface, in a message box): never a value of the settings.
void Report(MSIHANDLE install, const std::string& text) {
  PMSIHANDLE record = MsiCreateRecord(1);
  const std::wstring wide = cvb::Widen(text);
  MsiRecordSetStringW(record, 0, wide.c_str());
  MsiProcessMessage(install, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK), record);
}

// CustomActionData: each field as its length in characters, a colon, the
// field (the values may hold any character, the password above all).
std::wstring Pack(const std::vector<std::wstring>& fields) {
  std::wstring data;
  for (const std::wstring& field : fields) {
    data += std::to_wstring(field.size()) + L":" + field;
  }
  return data;
}

std::vector<std::string> Unpack(const std::wstring& data) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t colon = data.find(L':', at);
    if (colon == std::wstring::npos || colon == at)
      throw std::runtime_error("Bad CustomActionData");
    std::size_t length = 0;
    for (std::size_t i = at; i < colon; ++i) {
      if (data[i] < L'0' || data[i] > L'9' || length > 100000) {
        throw std::runtime_error("Bad CustomActionData");
      }
      length = length * 10 + static_cast<std::size_t>(data[i] - L'0');
    }
    if (length > data.size() - colon - 1) throw std::runtime_error("Bad CustomActionData");
    fields.push_back(cvb::Narrow(std::wstring_view(data).substr(colon + 1, length)));
    at = colon + 1 + length;
  }
  return fields;
}

// Why a value cannot go into the settings file, or empty: a line break would
// end the setting and begin another one.
std::string RefusedValue(const std::wstring& value) {
  for (const wchar_t c : value) {
    if (c < 0x20 || c == 0x7F) return "holds a line break or another control character";
  }
  if (!value.empty() && (value.front() == L' ' || value.back() == L' ')) {
    return "begins or ends with a blank, which the settings file does not keep";
  }
  return {};
}

std::string ReadFileBytes(const std::wstring& path) {
  cvb::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    throw std::runtime_error("Cannot read " + cvb::Narrow(path) + ": " +
                             cvb::WindowsErrorText(GetLastError()));
  }
  std::string bytes;
  std::array<char, 8192> buffer{};
  DWORD got = 0;
  while (ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) &&
         got > 0) {
    bytes.append(buffer.data(), got);
  }
  return bytes;
}

// The settings file's own security: SYSTEM and Administrators alone,
// nothing inherited (it holds a password; the service refuses a file that
// others can read).
constexpr const wchar_t* kSettingsFileSddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Writes `bytes` as the new file `path`, readable by SYSTEM and
// Administrators alone; false when a file of that name is already there (it
// is left as it is).
bool WriteNewFile(const std::wstring& path, const std::string& bytes) {
  cvb::LocalMemory<void> descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSettingsFileSddl, SDDL_REVISION_1,
                                                            descriptor.put(), nullptr)) {
    throw std::runtime_error("Cannot make the settings file's security: " +
                             cvb::WindowsErrorText(GetLastError()));
  }
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = descriptor.get();
  cvb::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return false;
    throw std::runtime_error("Cannot create " + cvb::Narrow(path) + ": " +
                             cvb::WindowsErrorText(error));
  }
  DWORD written = 0;
  BOOL ok =
      WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  DWORD error = GetLastError();
  if (ok && !file.close()) {
    ok = FALSE;
    error = GetLastError();
  }
  file.reset();
  if (!ok || written != bytes.size()) {
    DeleteFileW(path.c_str());
    throw std::runtime_error("Cannot write " + cvb::Narrow(path) + ": " +
                             cvb::WindowsErrorText(error));
  }
  return true;
}

// Registers the program path `exe` in double quotes when it holds a blank,
// as /install does (not every Windows Installer quotes the path it
// registers; an unquoted path with blanks lets Windows try C:\Program.exe
// first).
void SetProgramPath(SC_HANDLE service, const std::string& exe) {
  const std::wstring quoted = cvb::Widen(cvb::QuotedProgramPath(exe));
  if (!ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                            quoted.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
    throw std::runtime_error("The service's program path cannot be set: " +
                             cvb::WindowsErrorText(GetLastError()));
  }
}

template <typename Action>
UINT Run(MSIHANDLE install, Action action) {
  try {
    action();
    return ERROR_SUCCESS;
  } catch (const std::exception& e) {
    Report(install, e.what());
  } catch (...) {
    Report(install, "Unexpected failure");
  }
  return ERROR_INSTALL_FAILURE;
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall CvbSettingsData(MSIHANDLE install) {
  return Run(install, [&] {
    std::vector<std::wstring> fields;
    fields.push_back(Property(install, L"INSTALLDIR"));
    for (const Field& field : kFields) {
      fields.push_back(Property(install, field.property));
      const std::string refused = RefusedValue(fields.back());
      if (!refused.empty()) {
        for (std::wstring& f : fields) WipeWide(f);
        throw std::runtime_error(std::string("The value of ") + cvb::Narrow(field.property) + " " +
                                 refused);
      }
    }
    std::wstring data = Pack(fields);
    for (std::wstring& f : fields) WipeWide(f);
    const UINT rc = MsiSetPropertyW(install, L"CvbSettings", data.c_str());
    WipeWide(data);
    if (rc != ERROR_SUCCESS ||
        MsiSetPropertyW(install, L"CvbServiceRecovery", Property(install, L"INSTALLDIR").c_str()) !=
            ERROR_SUCCESS) {
      throw std::runtime_error("Cannot set the data of the deferred actions");
    }
  });
}

extern "C" __declspec(dllexport) UINT __stdcall CvbSettings(MSIHANDLE install) {
  return Run(install, [&] {
    std::wstring data = Property(install, L"CustomActionData");
    std::vector<std::string> fields = Unpack(data);
    WipeWide(data);
    if (fields.size() != kFields.size() + 1) throw std::runtime_error("Bad CustomActionData");
    const std::string folder = cvb::DefaultSettingsFolder();
    cvb::CreateSettingsFolder(folder);
    std::string text = ReadFileBytes(cvb::Widen(fields[0] + "CvBackup_upt.conf.exemplo"));
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (fields[i + 1].empty()) continue;
      text += std::string(kFields[i].setting) + "=" + fields[i + 1] + "\r\n";
    }
    for (std::string& f : fields) cvb::Wipe(f);
    (void)WriteNewFile(cvb::Widen(folder + "\\CvBackup_upt.conf"), text);
    cvb::Wipe(text);
  });
}

extern "C" __declspec(dllexport) UINT __stdcall CvbServiceRecovery(MSIHANDLE install) {
  return Run(install, [&] {
    // CustomActionData: the installation folder (CvbSettingsData).
    const std::string exe =
        cvb::Narrow(Property(install, L"CustomActionData")) + "CvBackup_upt.exe";
    const cvb::UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) throw std::runtime_error(cvb::ServiceManagerUnavailableText(GetLastError()));
    const std::wstring name = cvb::Widen(cvb::kServiceName);
    const cvb::UniqueServiceHandle service(
        OpenServiceW(manager.get(), name.c_str(), SERVICE_CHANGE_CONFIG | SERVICE_START));
    if (!service) {
      throw std::runtime_error("The service cannot be opened: " +
                               cvb::WindowsErrorText(GetLastError()));
    }
    SetProgramPath(service.get(), exe);
    cvb::SetServiceRecovery(service.get());
  });
}

extern "C" __declspec(dllexport) UINT __stdcall CvbForget(MSIHANDLE install) {
  return Run(install, [&] {
    if (MsiSetPropertyW(install, L"SENHA_BD_MYSQL", L"") != ERROR_SUCCESS ||
        MsiSetPropertyW(install, L"CvbSettings", L"") != ERROR_SUCCESS) {
      throw std::runtime_error("Cannot empty the password's properties");
    }
  });
}
