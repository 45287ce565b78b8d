/*
 * One tick of Timer_Iniciar turns that timer off; the other two handlers do nothing.
 */
#include "service/UMain.h"

namespace cvb {
void TCorvaneSistemasBackup_upt::Timer_IniciarTimer() { Timer_Iniciar.SetEnabled(false); }
void TCorvaneSistemasBackup_upt::Folder_EXEChange() {}
void TCorvaneSistemasBackup_upt::Timer_VerificaSrvBackupTimer() {}
}  // namespace cvb
