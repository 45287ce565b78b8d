#pragma once

// The backup-task probe: asks the backup database whether a backup task is
// running, over a connection prepared from the configuration.

#include <memory>
#include <string>

namespace cvb {

class FbConnection;
class FirebirdClient;
class StatusBoard;
struct Settings;

// What the probe needs from the service it runs in.
class BackupProbeHost {
 public:
  virtual ~BackupProbeHost() = default;
  // The backup database's connection string as the configuration names it now.
  virtual std::string BackupDatabase() = 0;
  virtual void SetLOG(const std::string& Str_Nome_Janela, const std::string& Str_Mensagem) = 0;
};

class BackupProbe {
 public:
  // `client` may be null (no client library): every question then fails.
  BackupProbe(BackupProbeHost& host, FirebirdClient* client, const Settings& settings,
              StatusBoard& status);
  ~BackupProbe();
  BackupProbe(const BackupProbe&) = delete;
  BackupProbe& operator=(const BackupProbe&) = delete;

  // Sets the connection's parameters; a failure is noted and logged, and
  // false returned (parameters set before it stay set).
  bool BuildConnection(FbConnection& AConnection, const std::string& AStringConexao,
                       const std::string& AUser, const std::string& APassword);
  // Is a backup task running?  A question that cannot be answered is logged
  // and counts as no task.
  bool TaskRunning();

 private:
  BackupProbeHost& host_;
  FirebirdClient* client_;
  const Settings& settings_;
  StatusBoard& status_;
  std::unique_ptr<FbConnection> Conexao;
};

}  // namespace cvb
