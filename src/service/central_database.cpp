#include "service/central_database.h"

namespace cvb {

namespace {
constexpr unsigned kCentralPort = 45392;
constexpr const char* kCentralDatabase = "backup";
constexpr int kCentralConnectTimeoutS = 60;
// A central server that stops answering (or a statement waiting on a lock)
// fails the poll after this long instead of holding the main thread.
constexpr int kCentralReadWriteTimeoutS = 60;
// Everything one poll says to the central server (connecting, the select and
// its rows, the marking, closing) takes at most this long together: a server
// that answers slowly enough never to reach a time-out above (or one whose
// time-outs do not end first) holds the main thread no longer than this.
// The watchdog's tick waits meanwhile, so the bound is half the watchdog's
// shortest period (10 s): whatever the central server does, an absent backup
// service is started within 15 s.  An ordinary poll, on any link, takes a
// fraction of it.
constexpr std::chrono::seconds kCentralConversationLimit{5};
}  // namespace

MySqlParams CentralDatabaseParams(const Settings& settings) {
  MySqlParams p;
  p.host = settings.Servidor_BD_MySql;
  p.port = kCentralPort;
  p.database = kCentralDatabase;
  p.user = settings.Usuario_BD_MySql;
  p.password = settings.Senha_BD_MySql;
  p.connect_timeout_s = kCentralConnectTimeoutS;
  p.read_timeout_s = kCentralReadWriteTimeoutS;
  p.write_timeout_s = kCentralReadWriteTimeoutS;
  p.conversation_limit = kCentralConversationLimit;
  p.tls = settings.TLS_BD_MySql;
  p.tls_ca = settings.CA_TLS_BD_MySql;
  return p;
}

}  // namespace cvb
