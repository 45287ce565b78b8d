// The start-up step: Timer_Iniciar's handler, armed by the start handler.

#include <stdexcept>
#include <string>

#include "service/UMain.h"

namespace cvb {

// Points both monitors at the configured folders and starts them, then starts
// the restart-request poll.  A watch that the system refuses stops neither
// the other monitor nor the poll: whatever happens to the watches, the
// restart requests are carried out.  The step then stays enabled and runs
// again at its next tick, redoing only what is missing; the failure is
// reported (raised to the host) once for as long as the same failure repeats,
// not at every tick.
void TCorvaneSistemasBackup_upt::Timer_IniciarTimer() {
  const ClientConfig config = Config();
  const std::string failure =
      updates_.Watch(config.Str_Caminho_Pasta_Monitorar_EXE, config.Str_Caminho_Pasta_Monitorar_DB);
  requests_.Enable();
  if (failure.empty()) {
    Timer_Iniciar.SetEnabled(false);
    reported_start_failure_.clear();
    return;
  }
  if (failure == reported_start_failure_) return;
  reported_start_failure_ = failure;
  throw std::runtime_error(failure);
}

}  // namespace cvb
