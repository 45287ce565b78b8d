// The central database section of the administrator's dry run: the poll's
// select on a connection of its own, never the update.

#include <exception>
#include <ostream>
#include <stdexcept>

#include "log/activity_log.h"
#include "service/UMain.h"
#include "service/check.h"
#include "supervision/mysql_client.h"
#include "supervision/restart_statements.h"

namespace cvb {

bool CheckCentralDatabase(TCorvaneSistemasBackup_upt& svc, std::ostream& out) {
  const Settings& settings = svc.platform().settings;
  try {
    if (svc.platform().mysql == nullptr) throw std::runtime_error("MySQL client not available");
    std::unique_ptr<MySqlConnection> connection = svc.platform().mysql->NewConnection();
    connection->Connect(CentralDatabaseParams(settings));
    const ClientConfig config = svc.Config();
    const RestartStatements sql =
        BuildRestartStatements(*connection, config.Entidade_ID, config.Entidade_HTTP);
    const std::size_t open = connection->QueryRowCount(sql.select_open);
    connection->Disconnect();
    out << "Central database: " << open << " open request(s)\n";
    return true;
  } catch (const std::exception& e) {
    out << "Central database: error: " << MaskAddress(e.what(), settings.Servidor_BD_MySql) << "\n";
    return false;
  }
}

}  // namespace cvb
