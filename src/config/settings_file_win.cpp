/*
 * Finds, reads and vets the settings file on Windows. LoadSettings takes the path from the
 * environment or the default folder, reads the file through one handle and has ParseSettings
 * interpret it with CheckSetting as the platform's check. Only then does it judge who can change
 * the file and, if a password is present, who can read it. Settings are returned only when these
 * tests pass; a file that does not exist gives the defaults.
 */
#include "config/settings_file_win.h"

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <memory>
#include <stdexcept>

#include "base/identity.h"
#include "base/owner_win.h"
#include "base/shared_library.h"
#include "base/system_library.h"
#include "base/trusted_file.h"
#include "base/trusted_file_win.h"
#include "base/wide_win.h"

namespace cvb {

namespace {

// Settings files are a few lines long; this only stops a wrong path (a disk
// image, a log) from being read whole.
constexpr DWORD kMaxSettingsSize = 1024 * 1024;

std::runtime_error FileError(const std::string& path, const std::string& what) {
  return std::runtime_error("Settings file \"" + path + "\": " + what);
}

// Gives empty text for a variable that is unset, empty or too long. On success the call returns
// the length without the NUL; when the buffer is too small it returns the size needed, which the n
// >= test catches before the buffer is used.
std::string Environment(const wchar_t* name) {
  wchar_t value[32768];
  const DWORD n = GetEnvironmentVariableW(name, value, sizeof value / sizeof value[0]);
  if (n == 0 || n >= sizeof value / sizeof value[0]) return {};
  return Narrow(std::wstring_view(value, n));
}

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

std::string CheckSetting(std::string_view name, const std::string& value) {
  if (NamesClientLibrary(name) && !value.empty() && !IsFullLibraryPath(value)) {
    // A search would let the current folder or a search path decide which
    // file the service loads.
    const char* example =
        name == "FirebirdClientLibrary"
            ? "C:\\Program Files (x86)\\Firebird\\Firebird_3_0\\fbclient.dll"
            : "C:\\Program Files (x86)\\MariaDB\\MariaDB Connector C\\lib\\libmariadb.dll";
    return std::string(name) + " must be the full path of the library (such as " + example +
           "), not \"" + value + "\"";
  }
  // An empty CodePage is accepted without a lookup. This also guarantees below that value.size()
  // is not 0, which lets used = 0 stand for a failed parse.
  if (name != "CodePage" || value.empty()) return {};
  std::size_t used = 0;
  unsigned long number = 0;
  try {
    number = std::stoul(value, &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  // The whole text must be the number: "1252x" parses as 1252 with used = 4 against a size of 5
  // and is refused. "-1" wraps to a huge unsigned number and fails the 65535 limit.
  if (used != value.size() || number > 65535 || !IsValidCodePage(static_cast<UINT>(number))) {
    return "CodePage \"" + value +
           "\" is not a code page this system knows (a number such as 1252)";
  }
  return {};
}

}  // namespace

// Asks the shell for the ProgramData folder first, then the environment, then falls back to a
// fixed path, so the result is never empty.
std::string DefaultSettingsFolder() {
  std::string folder;
  TaskMemory<wchar_t> known;
  if (SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, known.put()) == S_OK && known) {
    folder = Narrow(known.get());
  }
  if (folder.empty()) folder = Environment(L"ProgramData");
  if (folder.empty()) folder = "C:\\ProgramData";
  return folder + "\\" + kSettingsFolderName;
}

// Reports the first allow entry that lets someone other than SYSTEM, Administrators or the owner
// read the file; reader is filled only when the result is true. A missing DACL grants everyone
// full access and is reported as Everyone, whereas a DACL with no entries grants nothing and gives
// false.
bool FindOtherReader(BOOL dacl_present, const ACL* dacl, PSID owner, OtherReader& reader) {
  if (!dacl_present || dacl == nullptr) {
    reader = {"S-1-1-0", "Everyone"};
    return true;
  }
  // The generic bits are tested too, because an entry may hold them unmapped, without
  // FILE_READ_DATA itself.
  constexpr ACCESS_MASK kRead = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    // An inherit-only entry applies to children and grants nothing on this object.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & kRead) == 0) continue;
    PSID sid = &allowed->SidStart;
    if (IsWellKnown(sid, WinLocalSystemSid) || IsWellKnown(sid, WinBuiltinAdministratorsSid)) {
      continue;
    }
    if (owner != nullptr && EqualSid(sid, owner)) continue;
    reader.sid = SidText(sid);
    reader.name = AccountName(sid, reader.sid);
    return true;
  }
  return false;
}

// Builds a command for the administrator to run; nothing here executes it. The leading "*" tells
// icacls that a SID follows, so the command does not depend on localized account names. It removes
// only the reader given, so a second one would be reported at the next load.
std::string RestrictCommand(const std::string& path, const OtherReader& reader) {
  return "icacls \"" + path +
         "\" /inheritance:r /grant:r *S-1-5-18:F *S-1-5-32-544:F && icacls \"" + path +
         "\" /remove:g *" + reader.sid;
}

LoadedSettings LoadSettings() {
  std::string path = Environment(Widen(kSettingsEnvironment).c_str());
  if (path.empty()) path = DefaultSettingsFolder() + "\\" + kSettingsFileName;

  // Sharing for reading only keeps others from opening the file for writing or deleting while the
  // handle is open. READ_CONTROL is the right GetSecurityInfo needs further down.
  UniqueHandle file(CreateFileW(Widen(path).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      return {Settings{}, "(defaults)"};
    }
    throw FileError(path, "cannot be opened: " + WindowsErrorText(error));
  }
  if (GetFileType(file.get()) != FILE_TYPE_DISK) throw FileError(path, "is not a regular file");
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) {
    throw FileError(path, "cannot be examined: " + WindowsErrorText(GetLastError()));
  }
  // Bounds the allocation and makes the later cast of the size to DWORD lossless; exactly 1 MiB
  // still passes.
  if (size.QuadPart > kMaxSettingsSize) {
    throw FileError(path, "is larger than 1 MiB; it cannot be a settings file");
  }
  std::string text(static_cast<std::size_t>(size.QuadPart), '\0');
  DWORD read = 0;
  if (!text.empty() &&
      !ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &read, nullptr)) {
    throw FileError(path, "cannot be read: " + WindowsErrorText(GetLastError()));
  }
  // Cuts the text to the bytes actually read. For an empty file ReadFile is skipped and read stays
  // 0.
  text.resize(read);

  Settings settings = ParseSettings(text, path, CheckSetting);
  // The settings choose the libraries the service loads: whoever can change
  // the file or its folder could have SYSTEM run code of theirs.
  const std::string untrusted = UntrustedFileReason(path);
  if (!untrusted.empty()) throw std::runtime_error(untrusted);
  // Without a password it does not matter who can read the file, so the DACL is left unexamined.
  if (!HoldsPassword(settings)) return {std::move(settings), path};

  // Checked on the handle that was read, so the file cannot be swapped
  // between the check and the read.
  PSID owner = nullptr;
  PACL dacl = nullptr;
  // Owns the block that owner and dacl point into, so it must outlive FindOtherReader's use of
  // them.
  LocalMemory<void> descriptor;
  const DWORD error = GetSecurityInfo(file.get(), SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      &owner, nullptr, &dacl, nullptr, descriptor.put());
  // GetSecurityInfo returns its error code directly; GetLastError would not be the place to look.
  if (error != ERROR_SUCCESS) {
    throw FileError(path, "its security cannot be read: " + WindowsErrorText(error));
  }
  OtherReader reader;
  if (FindOtherReader(dacl != nullptr, dacl, owner, reader)) {
    throw FileError(path, "holds a password but can be read by " + reader.name + " (" + reader.sid +
                              "); make it readable by SYSTEM and Administrators alone: " +
                              RestrictCommand(path, reader));
  }
  return {std::move(settings), path};
}

}  // namespace cvb
