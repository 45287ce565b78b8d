#include "config/known_folders.h"
#include "service/UMain.h"

namespace cvb {

std::string TCorvaneSistemasBackup_upt::GetPastaWindows(TWF_Folders pFolder) const {
  if (platform_.known_folders != nullptr) return platform_.known_folders->Get(pFolder);
  return pFolder == TWF_Folders::WF_ProgramFilesDir ? platform_.settings.ProgramFilesDir : "";
}

std::string TCorvaneSistemasBackup_upt::GetIniServidor() const {
  const std::string& s = platform_.path_separator;
  return GetPastaWindows(TWF_Folders::WF_ProgramFilesDir) + s + "Corvane" + s + "ServidorApl" + s +
         "CVNCliente.ini";
}

void TCorvaneSistemasBackup_upt::SetPathFolder() {
  const std::string bytes = ReadConfigFile(GetIniServidor());
  const ConfigReadResult result =
      ReadClientConfig(bytes, *platform_.codec, Config(), platform_.path_separator);
  PublishConfig(result.config);
  for (const ConfigLineFailure& f : result.failures) SetLOG("SetPathFolder", f.message);
  SetLOG("SetPathFolder", "Coletando informações do CVNCliente.ini");
  Timer_Iniciar.SetEnabled(true);
  Timer_VerificaSrvBackup.SetEnabled(true);
}

}  // namespace cvb
