#pragma once

// The walk behind UntrustedFileReason on Linux, for the callers that must
// tell a missing file from one that cannot be trusted.

#include <string>

namespace cvb {

struct PathTrust {
  // Why `path` cannot be trusted; empty when it can.
  std::string reason;
  // The path, or a folder on the way to it, does not exist, and every folder
  // looked in up to there can be trusted: nobody but an administrator can put
  // a file there.
  bool missing = false;
};

// Walks `path` from "/" one name at a time, following symbolic links as the
// system would.  Every folder a name is looked up in must belong to root or
// to the service's account and be writable by no one else; a root-owned
// folder with the sticky bit (/tmp) counts only for entries that themselves
// belong to root or the service's account, since others may make entries
// there.  The file at the end must be a regular file of root or the service's
// account that group and others cannot write.  A relative path is taken from
// the current folder.
PathTrust CheckTrustedPath(const std::string& path);

}  // namespace cvb
