// Windows: the client libraries are DLLs loaded from the program's own folder
// or the system folder (SharedLibrary never searches the current folder or
// PATH), or from the full path a setting names.

#include "supervision/client_libraries.h"
#include "supervision/fbclient_library.h"
#include "supervision/system_clients.h"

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
  return MakeIscFirebirdClient(std::move(libraries), {}, login_methods);
}

std::unique_ptr<FirebirdClient> MakeSystemFirebirdClient(const std::string& library,
                                                         const std::string& login_methods) {
  return MakeFirebirdClient(FirebirdClientLibraries(library), login_methods);
}

std::unique_ptr<MySqlClient> MakeSystemMySqlClient(const std::string& library) {
  return MakeMySqlClient(MySqlClientLibraries(library));
}

}  // namespace cvb
