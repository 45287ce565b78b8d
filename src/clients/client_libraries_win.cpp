// Windows: the client libraries are DLLs loaded from the program's own folder
// or the system folder (SharedLibrary never searches the current folder or
// PATH), or from the full path a setting names.

#include "clients/client_libraries.h"

#include <windows.h>

#include <stdexcept>

#include "base/system_library.h"
#include "base/trusted_file.h"
#include "base/trusted_file_win.h"
#include "base/wide_win.h"
#include "clients/fbclient_library.h"
#include "clients/mysql_api.h"
#include "clients/system_clients.h"

namespace cvb {

// fbclient.dll is the client of every Firebird since 1.5; gds32.dll is the
// name older installations (and InterBase) give it.
std::vector<std::string> FirebirdClientLibraries(const std::string& setting) {
  if (!setting.empty()) return {setting};
  return {"fbclient.dll", "gds32.dll"};
}

// A libmysql.dll that is MySQL's own client cannot restrict the login
// methods; the loader then passes over it to libmariadb.dll (see mysql_api).
std::vector<std::string> MySqlClientLibraries(const std::string& setting) {
  if (!setting.empty()) return {setting};
  return {"libmysql.dll", "libmariadb.dll"};
}

// The question is bounded through the client library alone (its connect
// time-out, then the abort of the attachment when the time is up).
std::unique_ptr<FirebirdClient> MakeFirebirdClient(std::vector<std::string> libraries,
                                                   const std::string& login_methods) {
  return MakeIscFirebirdClient(std::move(libraries), LoadSystemLibrary, {}, login_methods);
}

std::unique_ptr<MySqlClient> MakeMySqlClient(std::vector<std::string> libraries) {
  return MakeApiMySqlClient(std::move(libraries), LoadSystemLibrary, SystemSocketWaits());
}

namespace {

// A library that a setting names is loaded into the service's own process:
// refused when anyone but the administrators can change it or its folder.  A
// file that is not there yet is judged by the nearest folder that is, where
// someone could put it.
void RequireTrusted(const char* setting, const std::string& library) {
  if (library.empty()) return;
  std::string reason;
  if (GetFileAttributesW(Widen(library).c_str()) != INVALID_FILE_ATTRIBUTES) {
    reason = UntrustedFileReason(library);
  } else {
    std::string folder = library;
    for (;;) {
      const auto slash = folder.find_last_of("\\/");
      if (slash == std::string::npos || slash < 2) break;
      folder.erase(slash == 2 ? 3 : slash);
      const DWORD attributes = GetFileAttributesW(Widen(folder).c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES) {
        reason = UntrustedFolderReason(folder);
        break;
      }
      if (slash == 2) break;
    }
  }
  if (!reason.empty()) throw std::runtime_error(std::string(setting) + ": " + reason);
}

}  // namespace

std::unique_ptr<FirebirdClient> MakeSystemFirebirdClient(const std::string& library,
                                                         const std::string& login_methods) {
  RequireTrusted("FirebirdClientLibrary", library);
  return MakeFirebirdClient(FirebirdClientLibraries(library), login_methods);
}

std::unique_ptr<MySqlClient> MakeSystemMySqlClient(const std::string& library) {
  RequireTrusted("MySqlClientLibrary", library);
  return MakeMySqlClient(MySqlClientLibraries(library));
}

}  // namespace cvb
