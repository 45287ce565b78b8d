#pragma once

// Which accounts may run a sibling service's process, on Windows.  A process
// counts when its token user is one of the service accounts (SYSTEM,
// LocalService, NetworkService) or the account that one of the sibling
// services is configured to run as (QueryServiceConfigW's
// lpServiceStartName): any user can start a program named CvBackup.exe, only
// an administrator can make the service manager run one under those accounts.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cvb {

// A security identifier in bytes of its own.
using SidBytes = std::vector<BYTE>;

// S-1-5-18 (SYSTEM), S-1-5-19 (LocalService) or S-1-5-20 (NetworkService).
bool IsServiceAccount(PSID sid);

// The name LookupAccountNameW resolves for an account as the service manager
// stores it: none, empty or "LocalSystem" (any letter case, also ".\LocalSystem")
// is SYSTEM; ".\name" is the local account `name` of `computer`; any other
// name ("NT AUTHORITY\LocalService", "DOMAIN\user", "user@domain",
// "NT SERVICE\name") is passed on unchanged.
std::wstring AccountLookupName(const std::wstring& configured, const std::wstring& computer);

// Resolves an account name to its identifier; nothing when it names none.
using AccountLookup = std::function<std::optional<SidBytes>(const std::wstring& name)>;

// Whether `user` may run a sibling: a service account, or the account of one
// of `configured` (the siblings' configured accounts).  A configured name
// that cannot be resolved matches nothing.
bool IsSiblingAccount(PSID user, const std::vector<std::wstring>& configured,
                      const std::wstring& computer, const AccountLookup& lookup);

// The system's answers behind the rule above.

// The token user of process `pid`; nothing when the process has ended or its
// token cannot be read (OpenProcess with PROCESS_QUERY_LIMITED_INFORMATION,
// OpenProcessToken with TOKEN_QUERY, TokenUser).
std::optional<SidBytes> ProcessUser(std::uint32_t pid);

// The account `service` is configured to run as (lpServiceStartName, empty
// for none); nothing when the service is not registered or its configuration
// cannot be read.
std::optional<std::wstring> ConfiguredAccount(const std::wstring& service);

// LookupAccountNameW on this machine.
std::optional<SidBytes> LookupAccount(const std::wstring& name);

// This machine's NetBIOS name (GetComputerNameW).
std::wstring ComputerName();

}  // namespace cvb
