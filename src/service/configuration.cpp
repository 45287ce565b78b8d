#include "service/configuration.h"

#include <stdexcept>

#include "config/known_folders.h"
#include "log/operation_names.h"
#include "service/UMain.h"

namespace cvb {

namespace {
// The program-files folder: the system's record where it keeps one (the
// registry on Windows), else the ProgramFilesDir setting.
std::string ProgramFilesFolder(const Platform& platform) {
  if (platform.known_folders != nullptr) {
    return platform.known_folders->ProgramFilesDir();
  }
  return platform.settings.ProgramFilesDir;
}
}  // namespace

std::string ClientConfigPath(const Platform& platform) {
  const std::string& s = platform.path_separator;
  return ProgramFilesFolder(platform) + s + "Corvane" + s + "ServidorApl" + s + "CVNCliente.ini";
}

std::string TCorvaneSistemasBackup_upt::GetIniServidor() const {
  return ClientConfigPath(platform_);
}

// Its writer chooses the database the service asks and the folders it
// watches, so a file that others could have written is refused.
std::string ReadIniFile(const Platform& platform, const std::string& path) {
  std::string bytes = platform.files->ReadRegular(path, kMaxConfigFileSize);
  const std::string untrusted = platform.files->Untrusted(path);
  if (!untrusted.empty()) {
    throw std::runtime_error("Cannot read file \"" + path + "\". It is refused: " + untrusted);
  }
  return bytes;
}

void TCorvaneSistemasBackup_upt::SetPathFolder() {
  Status().ConfigurationRead(GetIniServidor());
  const std::string bytes = ReadIniFile(platform_, GetIniServidor());
  const ConfigReadResult result =
      ReadClientConfig(bytes, *platform_.codec, Config(), platform_.path_separator);
  PublishConfig(result.config);
  for (const ConfigLineFailure& f : result.failures) SetLOG(operation::kSetPathFolder, f.message);
  if (result.failures_left_out != 0) {
    SetLOG(operation::kSetPathFolder, LeftOutFailuresText(result.failures_left_out));
  }
  SetLOG(operation::kSetPathFolder, "Coletando informações do CVNCliente.ini");
  Timer_Iniciar.SetEnabled(true);
  watchdog_.Enable();
}

}  // namespace cvb
