#include "service/central_database.h"

namespace cvb {

namespace {
constexpr unsigned kCentralPort = 45392;
constexpr const char* kCentralDatabase = "backup";
constexpr int kCentralConnectTimeoutS = 60;
}  // namespace

MySqlParams CentralDatabaseParams(const Settings& settings) {
  MySqlParams p;
  p.host = settings.Servidor_BD_MySql;
  p.port = kCentralPort;
  p.database = kCentralDatabase;
  p.user = settings.Usuario_BD_MySql;
  p.password = settings.Senha_BD_MySql;
  p.connect_timeout_s = kCentralConnectTimeoutS;
  return p;
}

}  // namespace cvb
