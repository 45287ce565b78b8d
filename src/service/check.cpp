#include "service/check.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <ostream>
#include <stdexcept>

#include "clients/backup_task_question.h"
#include "clients/fb_connection.h"
#include "clients/fleet_report_statement.h"
#include "clients/folder_watcher.h"
#include "clients/mysql_client.h"
#include "clients/restart_statements.h"
#include "control/process_control.h"
#include "log/activity_log.h"
#include "log/printable_text.h"
#include "service/central_database.h"
#include "service/configuration.h"

namespace cvb {

namespace {

void PrintProcess(std::ostream& out, const std::string& image, std::uint32_t pid) {
  out << image << ": ";
  if (pid != 0) {
    out << "running (pid " << pid << ")\n";
  } else {
    out << "not running\n";
  }
}

void PrintFolder(std::ostream& out, const char* monitor, const std::string& path,
                 FolderWatcher& watcher) {
  out << monitor << ": " << path;
  if (!path.empty() && watcher.IsDirectory(path)) {
    out << " (exists)\n";
  } else {
    out << " (missing: no watch will start)\n";
  }
}

// Whether the report's table can be written, on the poll's connection: the
// report's statement over no row (see BuildFleetReportProbe), which the
// server checks as the real one (the table, its columns, the INSERT and
// UPDATE rights) and which writes nothing, whatever the table's engine.
bool CheckFleetReportTable(MySqlConnection& connection, const Settings& settings,
                           std::ostream& out) {
  const std::string& table = settings.FleetReportTable;
  if (table.empty()) return true;  // no report, no line
  out << "Central report table: ";
  try {
    connection.Execute(BuildFleetReportProbe(table));
    out << table << " can be written\n";
    return true;
  } catch (const std::exception& e) {
    out << table << ": error: " << MaskAddress(e.what(), settings.Servidor_BD_MySql) << "\n";
    return false;
  }
}

}  // namespace

int RunCheck(const Platform& platform, const std::string& settings_source, std::ostream& out,
             std::ostream& err) {
  out << "Settings: " << settings_source << "\n";
  const std::string ini = ClientConfigPath(platform);
  out << "Configuration file: " << ini << "\n";

  ConfigReadResult result;
  try {
    result = ReadClientConfig(ReadIniFile(platform, ini), *platform.codec, ClientConfig{},
                              platform.path_separator);
  } catch (const std::exception& e) {
    out.flush();
    err << e.what() << "\n";
    return 1;
  }
  const ClientConfig& c = result.config;
  out << "Entidade_ID: " << c.Entidade_ID << "\n"
      << "Entidade_HTTP: " << c.Entidade_HTTP << "\n"
      << "Patch_BD_Backup: " << c.Patch_BD_Backup << "\n"
      << "Str_Caminho_Pasta_Monitorar_EXE: " << c.Str_Caminho_Pasta_Monitorar_EXE << "\n"
      << "Str_Caminho_Pasta_Monitorar_DB: " << c.Str_Caminho_Pasta_Monitorar_DB << "\n";
  for (const ConfigLineFailure& f : result.failures) {
    out << "Warning: line " << f.line << ": " << f.message << "\n";
  }
  if (result.failures_left_out != 0) {
    out << "Warning: " << LeftOutFailuresText(result.failures_left_out) << "\n";
  }

  bool healthy = true;
  healthy = CheckProcesses(platform, out) && healthy;
  healthy = CheckFolders(platform, c, out) && healthy;
  healthy = CheckBackupDatabase(platform, c, out) && healthy;
  healthy = CheckCentralDatabase(platform, c, out) && healthy;
  out.flush();
  return healthy ? 0 : 1;
}

// The two siblings as the service looks for them: the backup service's process
// as the watchdog finds it (any letter case), the application server's as the
// nightly restart finds it (exact name).
bool CheckProcesses(const Platform& platform, std::ostream& out) {
  PrintProcess(out, image::kBackup, FindRunningProcess(*platform.processes, image::kBackup));
  PrintProcess(out, image::kAppServer, GetPID(*platform.processes, image::kAppServer));
  return true;
}

// The two watched folders as the start-up step will find them.  A missing
// folder is not a failure of the check: the service runs without its watch.
bool CheckFolders(const Platform& platform, const ClientConfig& config, std::ostream& out) {
  PrintFolder(out, "Folder_EXE", config.Str_Caminho_Pasta_Monitorar_EXE, *platform.folders);
  PrintFolder(out, "Folder_DB", config.Str_Caminho_Pasta_Monitorar_DB, *platform.folders);
  return true;
}

// The same question the service asks of the backup database, answered on
// stdout instead of the activity log, on a connection of its own.
bool CheckBackupDatabase(const Platform& platform, const ClientConfig& config, std::ostream& out) {
  const Settings& settings = platform.settings;
  FbConnection connection;
  BackupTaskAnswer answer;
  try {
    SetBackupConnectionParams(connection, config.Patch_BD_Backup, settings.Usuario_BD_Backup,
                              settings.Senha_BD_Backup);
  } catch (const std::exception& e) {
    answer.error = e.what();
  }
  if (!answer.error) answer = AskBackupTask(platform.firebird, connection);

  out << "GetBKPemAndamento: " << (answer.in_progress ? "true" : "false");
  // The server's text, like every outside text, cannot break the line.
  if (answer.error) out << " (" << PrintableLogText(*answer.error) << ")";
  out << "\n";
  return !answer.error;
}

// The poll's select on a connection of its own, never the update; then
// whether the report's table can be written.
bool CheckCentralDatabase(const Platform& platform, const ClientConfig& config, std::ostream& out) {
  const Settings& settings = platform.settings;
  try {
    if (platform.mysql == nullptr) throw std::runtime_error("MySQL client not available");
    std::unique_ptr<MySqlConnection> connection = platform.mysql->NewConnection();
    const MySqlParams params = CentralDatabaseParams(settings);
    connection->StartConversation(params.conversation_limit);
    connection->Connect(params);
    const RestartStatements sql =
        BuildRestartStatements(*connection, config.Entidade_ID, config.Entidade_HTTP);
    const std::size_t open = connection->QueryRowCount(sql.select_open);
    out << "Central database: " << open << " open request(s)\n";
    const bool report = CheckFleetReportTable(*connection, settings, out);
    connection->Disconnect();
    return report;
  } catch (const std::exception& e) {
    out << "Central database: error: "
        << PrintableLogText(MaskAddress(e.what(), settings.Servidor_BD_MySql)) << "\n";
    return false;
  }
}

}  // namespace cvb
