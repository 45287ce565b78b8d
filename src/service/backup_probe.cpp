#include "service/backup_probe.h"

#include <exception>

#include "clients/backup_task_question.h"
#include "clients/fb_connection.h"
#include "config/settings.h"
#include "log/operation_names.h"
#include "service/status_board.h"

namespace cvb {

BackupProbe::BackupProbe(BackupProbeHost& host, FirebirdClient* client, const Settings& settings,
                         StatusBoard& status)
    : host_(host),
      client_(client),
      settings_(settings),
      status_(status),
      Conexao(std::make_unique<FbConnection>()) {}

BackupProbe::~BackupProbe() = default;

bool BackupProbe::BuildConnection(FbConnection& AConnection, const std::string& AStringConexao,
                                  const std::string& AUser, const std::string& APassword) {
  try {
    SetBackupConnectionParams(AConnection, AStringConexao, AUser, APassword);
    return true;
  } catch (const std::exception& e) {
    // Parameters set before the failure stay set.
    status_.FailureNoted(e.what());
    host_.SetLOG(operation::kBuildConnection, e.what());
    return false;
  }
}

bool BackupProbe::TaskRunning() {
  // The result does not matter: the question is asked with whatever
  // parameters the connection then holds, and a failure is logged below.
  (void)BuildConnection(*Conexao, host_.BackupDatabase(), settings_.Usuario_BD_Backup,
                        settings_.Senha_BD_Backup);
  // The client attaches and detaches within the call, so the connection is
  // closed again after a failure as after a success.
  const BackupTaskAnswer answer = AskBackupTask(client_, *Conexao);
  if (answer.error) {
    status_.ProbeFailed(*answer.error);
    host_.SetLOG(operation::kGetBKPemAndamento, *answer.error);
  } else {
    status_.ProbeAnswered(answer.in_progress);
  }
  return answer.in_progress;
}

}  // namespace cvb
