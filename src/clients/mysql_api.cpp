#include "clients/mysql_api.h"

#include <stdexcept>

namespace cvb {

namespace {

// Loads one library; raises what loading or resolving raises.
std::shared_ptr<const MySqlApi> Load(const std::string& file, const LibraryLoader& load) {
  auto api = std::make_shared<MySqlApi>();
  api->library = load(file, "MySQL client library");
  const SharedLibrary& lib = *api->library;
  lib.Resolve("mysql_server_init", api->server_init);
  lib.Resolve("mysql_init", api->init);
  lib.Resolve("mysql_options", api->options);
  lib.Resolve("mysql_real_connect", api->real_connect);
  lib.Resolve("mysql_close", api->close);
  lib.Resolve("mysql_error", api->error);
  lib.Resolve("mysql_errno", api->error_number);
  lib.Resolve("mysql_ping", api->ping);
  lib.Resolve("mysql_get_socket", api->get_socket);
  lib.Resolve("mysql_real_query", api->real_query);
  lib.Resolve("mysql_use_result", api->use_result);
  lib.Resolve("mysql_fetch_row", api->fetch_row);
  lib.Resolve("mysql_fetch_lengths", api->fetch_lengths);
  lib.Resolve("mysql_field_count", api->field_count);
  lib.Resolve("mysql_free_result", api->free_result);
  lib.Resolve("mysql_real_escape_string", api->real_escape_string);
  // Initialise the library once, before any thread calls mysql_init.
  if (api->server_init(0, nullptr, nullptr) != 0) {
    throw std::runtime_error("The MySQL client library " + file + " failed to initialise");
  }
  // Every connection restricts the login methods; a library that cannot (a
  // MySQL client, or MariaDB Connector/C before 3.3) is passed over here, so
  // that the next library named is tried instead.
  MYSQL* probe = api->init(nullptr);
  if (probe == nullptr) throw std::runtime_error("MySQL client: out of memory");
  const bool restricts = api->options(probe, MARIADB_OPT_RESTRICTED_AUTH, kMySqlLoginMethods) == 0;
  api->close(probe);
  if (!restricts) {
    throw std::runtime_error("The MySQL client library " + file +
                             " cannot restrict the login methods (MariaDB Connector/C 3.3 or "
                             "later is needed)");
  }
  return api;
}

}  // namespace

std::shared_ptr<const MySqlApi> LoadMySqlApi(const std::vector<std::string>& libraries,
                                             const LibraryLoader& load) {
  std::string reasons;
  for (const std::string& library : libraries) {
    try {
      return Load(library, load);
    } catch (const std::runtime_error& e) {
      if (!reasons.empty()) reasons += "; ";
      reasons += e.what();
    }
  }
  throw std::runtime_error("The MySQL client library could not be loaded (" + reasons + ")");
}

}  // namespace cvb
