#pragma once

// Who may change a file or folder on Windows (base/trusted_file.h): the
// analysis of a security descriptor, apart from the files, so that
// descriptors built in memory can be fed to it.

#include <windows.h>

#include <string>

namespace cvb {

// What in `descriptor` (owner and DACL) lets an account other than SYSTEM,
// Administrators, TrustedInstaller and `self` (the account the program runs
// as; may be null) change the object at `path`: own it, or hold an allow
// entry with a right that changes its content, its entries (a folder), its
// permissions or its owner.  Entries that only pass on to children, and those
// of CREATOR OWNER / CREATOR GROUP / OWNER RIGHTS, do not count; deny entries
// are not relied on.  No DACL at all lets everyone in.  Empty when nobody
// else can; otherwise the accounts and the takeown/icacls command that mends
// it, e.g. `"C:\x" can be written by Everyone (S-1-1-0); mend it as an
// administrator: icacls "C:\x" /inheritance:d && icacls "C:\x" /remove:g *S-1-1-0`.
std::string UntrustedSecurityReason(PSECURITY_DESCRIPTOR descriptor, PSID self,
                                    const std::string& path);

// The SID's text form ("S-1-5-18"), "?" when it cannot be had.
std::string SidText(PSID sid);

// The account's name as the system shows it (DOMAIN\name), the English
// names of the well-known groups a mending command names, or `sid_text`.
std::string AccountName(PSID sid, const std::string& sid_text);

// The same for the folder at `folder` itself (its own security only).
std::string UntrustedFolderReason(const std::string& folder);

}  // namespace cvb
