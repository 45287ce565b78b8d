/*
 * Defines the timer handler with an empty body: a tick changes nothing.
 */
#include "service/UMain.h"

namespace cvb {
void TCorvaneSistemasBackup_upt::Timer_Verifica_Sol_Reinicar_BKPTimer() {}
}  // namespace cvb
