#include "service/configuration.h"

#include "log/operation_names.h"
#include "service/UMain.h"

namespace cvb {

std::string ClientConfigPath(const Platform& platform) {
  const std::string& s = platform.path_separator;
  return platform.settings.ProgramFilesDir + s + "Corvane" + s + "ServidorApl" + s +
         "CVNCliente.ini";
}

std::string TCorvaneSistemasBackup_upt::GetPastaWindows(TWF_Folders pFolder) const {
  return pFolder == TWF_Folders::WF_ProgramFilesDir ? platform_.settings.ProgramFilesDir : "";
}

std::string TCorvaneSistemasBackup_upt::GetIniServidor() const {
  return ClientConfigPath(platform_);
}

void TCorvaneSistemasBackup_upt::SetPathFolder() {
  const std::string bytes = ReadConfigFile(GetIniServidor());
  const ConfigReadResult result =
      ReadClientConfig(bytes, *platform_.codec, Config(), platform_.path_separator);
  PublishConfig(result.config);
  for (const ConfigLineFailure& f : result.failures) SetLOG(operation::kSetPathFolder, f.message);
  SetLOG(operation::kSetPathFolder, "Coletando informações do CVNCliente.ini");
  Timer_Iniciar.SetEnabled(true);
  Timer_VerificaSrvBackup.SetEnabled(true);
}

}  // namespace cvb
