#pragma once

// The operation names that open the activity log's lines (the part before the
// first "-"), in one place.  Most are the name of the handler that writes
// them; a few are Portuguese phrases the log has always shown.  Administrators
// and their scripts search the log for these exact texts: never change one.

namespace cvb::operation {

// Start handler: reading the client configuration file.
inline constexpr const char* kSetPathFolder = "SetPathFolder";
// Folder-change handler and backup watchdog.
inline constexpr const char* kFolderChange = "FolderMonitorChange";
inline constexpr const char* kWatchdog = "Timer_VerificaSrvBackupTimer";
// Backup-task probe.
inline constexpr const char* kBuildConnection = "BuildConnection";
inline constexpr const char* kGetBKPemAndamento = "GetBKPemAndamento";
// Restart-request poll: connecting to the central database, the restart loop
// ("Restarting CvBackup") and a failure of the loop or the update ("Error
// restarting CvBackup").
inline constexpr const char* kRestartRequests = "Timer_Verifica_Sol_Reinicar_BKPTimer";
inline constexpr const char* kRestartingBackup = "Reiniciando CvBackup";
inline constexpr const char* kRestartBackupFailed = "Erro ao reiniciar CvBackup";
// The report of the installation's state to the central table, when it
// fails ("Report of the installation's state").
inline constexpr const char* kFleetReport = "Relato do estado da instalação";
// Nightly restart of the application server: "Stopping SrvApl of Corvane
// Sistemas", "Restarting SrvApl of Corvane Sistemas".
inline constexpr const char* kStoppingAppServer = "Parando SrvApl da Corvane Sistemas";
inline constexpr const char* kRestartingAppServer = "Reiniciando SrvApl da Corvane Sistemas";

}  // namespace cvb::operation
