// Handlers of the backup-task probe: prepare the backup database's connection
// from the configuration and ask whether a backup task is running.

#include <exception>

#include "log/operation_names.h"
#include "service/UMain.h"
#include "supervision/backup_probe.h"
#include "supervision/fb_connection.h"

namespace cvb {

bool TCorvaneSistemasBackup_upt::BuildConnection(FbConnection& AConnection,
                                                 const std::string& AStringConexao,
                                                 const std::string& AUser,
                                                 const std::string& APassword) {
  try {
    SetBackupConnectionParams(AConnection, AStringConexao, AUser, APassword);
    return true;
  } catch (const std::exception& e) {
    // Parameters set before the failure stay set.
    Status().FailureNoted(e.what());
    SetLOG(operation::kBuildConnection, e.what());
    return false;
  }
}

bool TCorvaneSistemasBackup_upt::GetBKPemAndamento() {
  const Settings& settings = platform_.settings;
  // The result does not matter: the question is asked with whatever
  // parameters the connection then holds, and a failure is logged below.
  (void)BuildConnection(*Conexao, Config().Patch_BD_Backup, settings.Usuario_BD_Backup,
                        settings.Senha_BD_Backup);
  // The client attaches and detaches within the call, so the connection is
  // closed again after a failure as after a success.
  const BackupTaskAnswer answer = AskBackupTask(platform_.firebird, *Conexao);
  if (answer.error) {
    Status().ProbeFailed(*answer.error);
    SetLOG(operation::kGetBKPemAndamento, *answer.error);
  } else {
    Status().ProbeAnswered(answer.in_progress);
  }
  return answer.in_progress;
}

}  // namespace cvb
