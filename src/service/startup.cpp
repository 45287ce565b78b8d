// The start-up step: Timer_Iniciar's handler, armed by the start handler.

#include "service/UMain.h"

namespace cvb {

// Points both monitors at the configured folders and starts them, then starts
// the restart-request poll.  A refused watch raises out of here: the step is
// then left with Timer_Iniciar enabled and runs again at its next tick,
// redoing only what is missing.
void TCorvaneSistemasBackup_upt::Timer_IniciarTimer() {
  const ClientConfig config = Config();
  Folder_EXE.SetFolderName(config.Str_Caminho_Pasta_Monitorar_EXE);
  Folder_EXE.SetActive(true);
  Folder_DB.SetFolderName(config.Str_Caminho_Pasta_Monitorar_DB);
  Folder_DB.SetActive(true);
  Timer_Verifica_Sol_Reinicar_BKP.SetEnabled(true);
  Timer_Iniciar.SetEnabled(false);
}

}  // namespace cvb
