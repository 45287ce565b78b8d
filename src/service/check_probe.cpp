// The backup database's line of the administrator's dry run: the same
// question the service asks, answered on stdout instead of the activity log.

#include <exception>
#include <ostream>

#include "service/UMain.h"
#include "service/check.h"
#include "supervision/backup_probe.h"
#include "supervision/fb_connection.h"

namespace cvb {

bool CheckBackupDatabase(TCorvaneSistemasBackup_upt& svc, std::ostream& out) {
  const Settings& settings = svc.platform().settings;
  // A connection of its own, so the dry run leaves the service's alone.
  FbConnection connection;
  BackupTaskAnswer answer;
  try {
    SetBackupConnectionParams(connection, svc.Config().Patch_BD_Backup, settings.Usuario_BD_Backup,
                              settings.Senha_BD_Backup);
  } catch (const std::exception& e) {
    answer.error = e.what();
  }
  if (!answer.error) answer = AskBackupTask(svc.platform().firebird, connection);

  out << "GetBKPemAndamento: " << (answer.in_progress ? "true" : "false");
  if (answer.error) out << " (" << *answer.error << ")";
  out << "\n";
  return !answer.error;
}

}  // namespace cvb
