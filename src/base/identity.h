#pragma once

// The product's names, as the service manager, the event log, the
// administrators and the sibling services know them: every layer and both
// platforms take them from here.

namespace cvb {

// This service: its name in the service manager (also the runtime folder and
// the status channel's name) and the name administrators see.
inline constexpr const char* kServiceName = "CorvaneSistemasBackup_upt";
inline constexpr const char* kDisplayName =
    "Atualizador do Serviço de Backup da Corvane Sistemas - CvBackup";
// The executable's name without its extension.
inline constexpr const char* kExecutableName = "CvBackup_upt";

// The event-log source of a failed start: the service's name.  A failure
// that escapes a handler goes under the executable's name, which the platform
// layer gives (Platform::failure_source; on Windows the name of the file that
// runs, renamed or not).
inline constexpr const char* kStartFailureSource = kServiceName;

// The settings file: its name, the folder that holds it (Windows: under
// ProgramData), and the environment variable that names another file.
inline constexpr const char* kSettingsFileName = "CvBackup_upt.conf";
inline constexpr const char* kSettingsFolderName = "CvBackup_upt";
inline constexpr const char* kSettingsEnvironment = "CVBACKUP_UPT_SETTINGS";

// The activity log, written beside the executable.
inline constexpr const char* kActivityLogFileName = "LOG_CvBackup_upt.txt";

// The sibling services and the image names their processes are found by.
inline constexpr const char* kBackupService = "CorvaneSistemasBackup";
inline constexpr const char* kAppServerService = "CorvaneSistemasClientServer";
// Image names in a namespace of their own, so that handlers may keep their
// own constants of the same names.
namespace image {
// The backup service's process, as the watchdog and the restart requests name
// it, and as the update-folder watch names it; IsRunningProcess finds the same
// process under both.
inline constexpr const char* kBackup = "CvBackup.exe";
inline constexpr const char* kBackupLower = "cvbackup.exe";
// The application server's process, found by GetPID (exact letter case).
inline constexpr const char* kAppServer = "CvClienteServidor.exe";
}  // namespace image

}  // namespace cvb
