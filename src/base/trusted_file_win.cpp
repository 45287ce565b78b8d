// Who can change a file or folder on Windows: its owner and the allow entries
// of its DACL, read through the wide API.

#include "base/trusted_file_win.h"

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "base/owner_win.h"
#include "base/trusted_file.h"
#include "base/wide_win.h"

namespace cvb {

namespace {

// The rights that change an object's content, a folder's entries, the
// permissions or the owner.  FILE_WRITE_DATA and FILE_APPEND_DATA are also
// a folder's "add file" and "add subfolder".
constexpr ACCESS_MASK kChangingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD |
                                        WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

constexpr const char* kTrustedInstaller =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

bool IsTrusted(PSID sid, PSID self) {
  if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
    return true;
  }
  if (self != nullptr && EqualSid(sid, self)) return true;
  return SidText(sid) == kTrustedInstaller;
}

// Entries that name no account of their own: CREATOR OWNER and CREATOR GROUP
// are templates for children, OWNER RIGHTS is the owner (checked as such).
bool IsPlaceholder(PSID sid) {
  return IsWellKnownSid(sid, WinCreatorOwnerSid) || IsWellKnownSid(sid, WinCreatorGroupSid) ||
         SidText(sid) == "S-1-3-4";
}

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

std::string Described(PSID sid) {
  const std::string text = SidText(sid);
  return AccountName(sid, text) + " (" + text + ")";
}

// The account the program runs as (SYSTEM for the service).
struct SelfSid {
  std::vector<unsigned char> buffer;
  PSID get() {
    if (buffer.empty()) return nullptr;
    return reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  }
};

SelfSid ProcessUser() {
  SelfSid self;
  UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return self;
  DWORD size = 0;
  (void)GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return self;
  self.buffer.resize(size);
  if (!GetTokenInformation(token.get(), TokenUser, self.buffer.data(), size, &size)) {
    self.buffer.clear();
  }
  return self;
}

// The security of the open `handle`, analysed for `path`.
std::string HandleReason(HANDLE handle, const std::string& path) {
  LocalMemory<void> descriptor;
  const DWORD error = GetSecurityInfo(handle, SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, nullptr, nullptr, descriptor.put());
  if (error != ERROR_SUCCESS) {
    return Quoted(path) + ": its security cannot be read: " + WindowsErrorText(error);
  }
  SelfSid self = ProcessUser();
  return UntrustedSecurityReason(descriptor.get(), self.get(), path);
}

std::string ParentFolder(const std::string& path) {
  const auto slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  // "C:\file": the root folder "C:\".
  if (slash == 2 && path.size() > 1 && path[1] == ':') return path.substr(0, 3);
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

}  // namespace

std::string SidText(PSID sid) {
  LocalMemory<wchar_t> text;
  if (!ConvertSidToStringSidW(sid, text.put())) return "?";
  return Narrow(text.get());
}

// The account's name as the system shows it, in the English names of the
// well-known groups that the mending command does not depend on.
std::string AccountName(PSID sid, const std::string& sid_text) {
  if (sid_text == "S-1-1-0") return "Everyone";
  if (sid_text == "S-1-5-32-545") return "Users";
  if (sid_text == "S-1-5-11") return "Authenticated Users";
  if (sid_text == "S-1-5-4") return "INTERACTIVE";
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use{};
  if (!LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    return sid_text;
  }
  const std::string account = Narrow(name);
  const std::string where = Narrow(domain);
  return where.empty() ? account : where + "\\" + account;
}

std::string UntrustedSecurityReason(PSECURITY_DESCRIPTOR descriptor, PSID self,
                                    const std::string& path) {
  std::vector<std::string> problems;
  std::string mend;

  PSID owner = nullptr;
  BOOL owner_defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(descriptor, &owner, &owner_defaulted) || owner == nullptr) {
    problems.push_back("has no owner");
    mend = "takeown /F " + Quoted(path) + " /A";
  } else if (!IsTrusted(owner, self)) {
    problems.push_back("is owned by " + Described(owner));
    mend = "takeown /F " + Quoted(path) + " /A";
  }

  BOOL present = FALSE;
  PACL dacl = nullptr;
  BOOL dacl_defaulted = FALSE;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &dacl_defaulted)) {
    present = FALSE;
  }
  std::vector<std::string> writers;
  std::vector<std::string> removals;
  if (!present || dacl == nullptr) {
    problems.push_back("has no DACL, so everyone can change it");
    if (!mend.empty()) mend += " && ";
    mend += "icacls " + Quoted(path) + " /inheritance:r /grant:r *S-1-5-18:F *S-1-5-32-544:F";
  } else {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* entry = nullptr;
      if (!GetAce(dacl, i, &entry)) continue;
      const auto* header = static_cast<const ACE_HEADER*>(entry);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
          header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
        continue;
      }
      if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
      // The callback entry starts as the plain one: mask, then the SID.
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
      if ((allowed->Mask & kChangingRights) == 0) continue;
      PSID sid = &allowed->SidStart;
      if (IsTrusted(sid, self) || IsPlaceholder(sid)) continue;
      const std::string text = SidText(sid);
      const std::string who = Described(sid);
      bool seen = false;
      for (const std::string& w : writers) seen = seen || w == who;
      if (seen) continue;
      writers.push_back(who);
      removals.push_back("*" + text);
    }
  }
  if (!writers.empty()) {
    std::string list;
    for (std::size_t i = 0; i < writers.size(); ++i) {
      if (i > 0) list += i + 1 == writers.size() ? " and " : ", ";
      list += writers[i];
    }
    problems.push_back("can be written, or its permissions changed, by " + list);
    if (!mend.empty()) mend += " && ";
    // Inherited entries become its own first, so that the removal holds.
    mend += "icacls " + Quoted(path) + " /inheritance:d && icacls " + Quoted(path) + " /remove:g";
    for (const std::string& r : removals) mend += " " + r;
  }
  if (problems.empty()) return {};
  std::string text = Quoted(path) + " ";
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) text += " and ";
    text += problems[i];
  }
  return text +
         "; only SYSTEM, Administrators and TrustedInstaller may change it. Mend it as an "
         "administrator: " +
         mend;
}

std::string UntrustedFolderReason(const std::string& folder) {
  UniqueHandle handle(CreateFileW(Widen(folder).c_str(), READ_CONTROL,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) {
    return Quoted(folder) + " cannot be examined: " + WindowsErrorText(GetLastError());
  }
  return HandleReason(handle.get(), folder);
}

std::string UntrustedFileReason(const std::string& path) {
  // The link itself, not what it points to: a link is refused.
  UniqueHandle handle(CreateFileW(
      Widen(path).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) {
    return Quoted(path) + " cannot be examined: " + WindowsErrorText(GetLastError());
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(handle.get()) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(handle.get(), &info)) {
    return Quoted(path) + " is not a regular file";
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Quoted(path) + " is a folder, not a regular file";
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Quoted(path) + " is a link, not a regular file; name the file itself";
  }
  std::string reason = HandleReason(handle.get(), path);
  if (!reason.empty()) return reason;
  return UntrustedFolderReason(ParentFolder(path));
}

}  // namespace cvb
