/*
 * Decides whether a process's user is an account that a sibling service may run under, and asks
 * Windows for the facts this needs. ProcessUser gives the SID of a running process and
 * ConfiguredAccount a service's account name. IsSiblingAccount compares the two, turning names
 * into SIDs through the lookup it is handed, for which LookupAccount has the right shape. Failed
 * queries come back as an empty optional, which matches no account.
 */
#include "control/process_account_win.h"

#include <algorithm>

#include "base/owner_win.h"

namespace cvb {
namespace {

bool IsLocalSystemName(const std::wstring& name) {
  constexpr std::wstring_view kLocalSystem = L"localsystem";
  std::wstring_view view = name;
  if (view.starts_with(L".\\")) view.remove_prefix(2);
  // The sizes must be equal first, since std::equal reads as many characters from the constant as
  // the view has. Only A to Z are folded.
  return view.size() == kLocalSystem.size() &&
         std::equal(view.begin(), view.end(), kLocalSystem.begin(), [](wchar_t a, wchar_t b) {
           return (a >= L'A' && a <= L'Z' ? static_cast<wchar_t>(a - L'A' + L'a') : a) == b;
         });
}

}  // namespace

bool IsServiceAccount(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return false;
  for (const WELL_KNOWN_SID_TYPE type :
       {WinLocalSystemSid, WinLocalServiceSid, WinNetworkServiceSid}) {
    if (IsWellKnownSid(sid, type)) return true;
  }
  return false;
}

std::wstring AccountLookupName(const std::wstring& configured, const std::wstring& computer) {
  // Tested before the ".\" rule, which would otherwise turn ".\LocalSystem" into an account of the
  // computer.
  if (configured.empty() || IsLocalSystemName(configured)) return L"NT AUTHORITY\\SYSTEM";
  // Only the dot is dropped and the backslash stays: ".\backup" on PC1 becomes "PC1\backup".
  if (configured.starts_with(L".\\")) return computer + configured.substr(1);
  return configured;
}

bool IsSiblingAccount(PSID user, const std::vector<std::wstring>& configured,
                      const std::wstring& computer, const AccountLookup& lookup) {
  if (user == nullptr || !IsValidSid(user)) return false;
  // Settles the service accounts without any name lookup, which can be slow when a domain has to
  // answer.
  if (IsServiceAccount(user)) return true;
  for (const std::wstring& account : configured) {
    const std::optional<SidBytes> sid = lookup(AccountLookupName(account, computer));
    // The casts are needed because the SID functions take a non-const pointer; they only read
    // through it.
    if (sid && !sid->empty() && IsValidSid(const_cast<BYTE*>(sid->data())) &&
        EqualSid(user, const_cast<BYTE*>(sid->data()))) {
      return true;
    }
  }
  return false;
}

std::optional<SidBytes> ProcessUser(std::uint32_t pid) {
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  // A process object outlives its process while someone holds a handle to it.
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(process.get(), &exit_code) || exit_code != STILL_ACTIVE) {
    return std::nullopt;
  }
  UniqueHandle token;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, token.put())) return std::nullopt;
  DWORD needed = 0;
  (void)GetTokenInformation(token.get(), TokenUser, nullptr, 0, &needed);
  // The call above is meant to fail: with no buffer it just reports the size needed.
  if (needed < sizeof(TOKEN_USER)) return std::nullopt;
  // DWORD-aligned room for TOKEN_USER and the SID after it.
  std::vector<DWORD> buffer((needed + sizeof(DWORD) - 1) / sizeof(DWORD));
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(),
                           static_cast<DWORD>(buffer.size() * sizeof(DWORD)), &needed)) {
    return std::nullopt;
  }
  // The pointer leads into buffer, which ends with this function, so the SID's bytes are copied
  // out before returning.
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  if (!IsValidSid(sid)) return std::nullopt;
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  return SidBytes(bytes, bytes + GetLengthSid(sid));
}

std::optional<std::wstring> ConfiguredAccount(const std::wstring& service) {
  UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return std::nullopt;
  UniqueServiceHandle handle(OpenServiceW(manager.get(), service.c_str(), SERVICE_QUERY_CONFIG));
  if (!handle) return std::nullopt;
  DWORD needed = 0;
  (void)QueryServiceConfigW(handle.get(), nullptr, 0, &needed);
  if (needed < sizeof(QUERY_SERVICE_CONFIGW)) return std::nullopt;
  // Elements of the structure's own type give its alignment; the strings it points to lie behind
  // it in the same block. The division rounds down and the + 1 makes up for it: with 64-byte
  // elements, 200 bytes needed give 4 elements, or 256 bytes.
  std::vector<QUERY_SERVICE_CONFIGW> buffer(needed / sizeof(QUERY_SERVICE_CONFIGW) + 1);
  auto* config = buffer.data();
  if (!QueryServiceConfigW(handle.get(), config,
                           static_cast<DWORD>(buffer.size() * sizeof(QUERY_SERVICE_CONFIGW)),
                           &needed)) {
    return std::nullopt;
  }
  // An empty name still counts as an answer, and AccountLookupName reads it as SYSTEM; nullopt is
  // kept for failures.
  return config->lpServiceStartName == nullptr ? std::wstring()
                                               : std::wstring(config->lpServiceStartName);
}

std::optional<SidBytes> LookupAccount(const std::wstring& name) {
  DWORD sid_size = 0;
  DWORD domain_size = 0;
  SID_NAME_USE use;
  (void)LookupAccountNameW(nullptr, name.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
  // The sizing call leaves the size at zero when the name could not be resolved.
  if (sid_size == 0) return std::nullopt;
  SidBytes sid(sid_size);
  // The domain is not used, but the lookup fails without room for it.
  std::wstring domain(domain_size + 1, L'\0');
  if (!LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sid_size, domain.data(), &domain_size,
                          &use)) {
    return std::nullopt;
  }
  sid.resize(sid_size);
  return sid;
}

std::wstring ComputerName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  // With "." as the computer, AccountLookupName gives ".\name" back unchanged.
  if (!GetComputerNameW(name, &size)) return L".";
  return std::wstring(name, size);
}

}  // namespace cvb
