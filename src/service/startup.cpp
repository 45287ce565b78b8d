// The start-up step: Timer_Iniciar's handler, armed by the start handler.

#include <exception>
#include <stdexcept>
#include <string>

#include "base/clock.h"
#include "service/UMain.h"

namespace cvb {

namespace {

// Points `monitor` at `folder` and starts it; the failure's text, or empty.
std::string StartMonitor(TRxFolderMonitor& monitor, const std::string& folder) {
  try {
    monitor.SetFolderName(folder);
    monitor.SetActive(true);
    return {};
  } catch (const ClockShutdown&) {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown failure while starting the watch of \"" + folder + "\"";
  }
}

}  // namespace

// Points both monitors at the configured folders and starts them, then starts
// the restart-request poll.  A watch that the system refuses stops neither
// the other monitor nor the poll: whatever happens to the watches, the
// restart requests are carried out.  The step then stays enabled and runs
// again at its next tick, redoing only what is missing; the failure is
// reported (raised to the host) once for as long as the same failure repeats,
// not at every tick.
void TCorvaneSistemasBackup_upt::Timer_IniciarTimer() {
  const ClientConfig config = Config();
  std::string failure = StartMonitor(Folder_EXE, config.Str_Caminho_Pasta_Monitorar_EXE);
  const std::string db_failure = StartMonitor(Folder_DB, config.Str_Caminho_Pasta_Monitorar_DB);
  if (failure.empty()) failure = db_failure;
  Timer_Verifica_Sol_Reinicar_BKP.SetEnabled(true);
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
