// Linux: the client libraries are shared objects found by the dynamic
// loader's usual search, or the file a setting names; a hung Firebird
// question is ended by cutting its connections.

#include "clients/client_libraries.h"

#include "base/system_library.h"
#include "clients/connection_cutter_posix.h"
#include "clients/fbclient_library.h"
#include "clients/mysql_api.h"
#include "clients/system_clients.h"

namespace cvb {

namespace {

class CutterLimit : public QuestionLimit {
 public:
  explicit CutterLimit(std::chrono::seconds limit) : cutter_(limit) {}
  bool Cut() const override { return cutter_.Cut(); }

 private:
  ConnectionCutter cutter_;
};

}  // namespace

std::vector<std::string> FirebirdClientLibraries(const std::string& setting) {
  if (!setting.empty()) return {setting};
  return {"libfbclient.so.2"};
}

// Only MariaDB Connector/C (3.3 or later) can restrict the login methods to
// the ones that never send the password itself; MySQL's own client cannot,
// so it is not tried.
std::vector<std::string> MySqlClientLibraries(const std::string& setting) {
  if (!setting.empty()) return {setting};
  return {"libmariadb.so.3"};
}

std::unique_ptr<FirebirdClient> MakeFirebirdClient(std::vector<std::string> libraries,
                                                   const std::string& login_methods) {
  return MakeIscFirebirdClient(
      std::move(libraries), LoadSystemLibrary,
      [](std::chrono::seconds limit) { return std::make_unique<CutterLimit>(limit); },
      login_methods);
}

std::unique_ptr<MySqlClient> MakeMySqlClient(std::vector<std::string> libraries) {
  return MakeApiMySqlClient(std::move(libraries), LoadSystemLibrary, SystemSocketWaits());
}

std::unique_ptr<FirebirdClient> MakeSystemFirebirdClient(const std::string& library,
                                                         const std::string& login_methods) {
  return MakeFirebirdClient(FirebirdClientLibraries(library), login_methods);
}

std::unique_ptr<MySqlClient> MakeSystemMySqlClient(const std::string& library) {
  return MakeMySqlClient(MySqlClientLibraries(library));
}

}  // namespace cvb
