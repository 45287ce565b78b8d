#pragma once

#include <optional>
#include <string>

namespace cvb {

class FbConnection;
class FirebirdClient;

// The one question to the backup database, sent as written.
inline constexpr const char* kBackupTaskStatement =
    "SELECT FIRST 1 COALESCE(TAREFA_EM_ANDAMENTO,'N') TAREFA_EM_ANDAMENTO FROM CONFIGURACOES";

// How long an attachment may take before the client gives up: long enough
// for a slow network, short enough that a host which accepts the TCP
// connection and then never answers does not hold the main thread (and with
// it the watchdog and every other handler) for ever.
inline constexpr int kBackupConnectTimeoutSeconds = 60;

// Sets the seven connection parameters, in their order, from a connection
// string host/port:database: User_name, Password, Server (the text before the
// first "/"), Port (the text between the first "/" and the next ":" after it,
// or to the end when no ":" follows; without a "/" the text up to the first
// ":"), Database (the text after the first ":", the whole string without
// one), DriverID "FB" and Protocol "TCPIP".  Empty values remove their
// parameter.  Raises what setting a parameter raises.
void SetBackupConnectionParams(FbConnection& connection, const std::string& connection_string,
                               const std::string& user, const std::string& password);

// What one probe found: whether a backup task is in progress, and the
// message of the failure when the question could not be answered (the
// answer is then false).
struct BackupTaskAnswer {
  bool in_progress = false;
  std::optional<std::string> error;
};

// Asks the backup database, with the parameters `connection` holds, whether
// a backup task is in progress: true exactly when the value of the first row,
// as text, is "S".  The client attaches and detaches again within the call.
// Never raises for a failure of the database or the client library; writes
// no log.
BackupTaskAnswer AskBackupTask(FirebirdClient* client, const FbConnection& connection,
                               int connect_timeout_s = kBackupConnectTimeoutSeconds);

}  // namespace cvb
