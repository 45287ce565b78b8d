#include "service/UMain.h"

namespace cvb {
void TCorvaneSistemasBackup_upt::SetRestartServerCvCliente() {}
}  // namespace cvb
