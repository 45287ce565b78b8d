#pragma once

#include <windows.h>

#include <vector>

namespace cvb {

// What Windows does when the service fails: start it again after
// kRestartDelayMs, at every failure (as the Linux unit's
// Restart=on-failure with RestartSec=30), counting also a stop with an exit
// code (a start that failed), not only a crash.  The count of failures goes
// back to zero after kFailureResetSeconds without one.
inline constexpr DWORD kRestartDelayMs = 30000;
inline constexpr DWORD kFailureResetSeconds = 24 * 60 * 60;

// The description shown in the list of services (UTF-8, in Portuguese like
// the display name).
inline constexpr const char* kServiceDescription =
    "Mant\xC3\xA9m o servi\xC3\xA7o de backup da Corvane Sistemas (CorvaneSistemasBackup) "
    "funcionando e atualizado: para-o entre tarefas de backup quando chegam "
    "atualiza\xC3\xA7\xC3\xB5"
    "es, inicia-o sempre que n\xC3\xA3o estiver em execu\xC3\xA7\xC3\xA3o, atende aos pedidos de "
    "reinicializa\xC3\xA7\xC3\xA3o da central e reinicia o servidor de aplica\xC3\xA7\xC3\xA3o "
    "(CorvaneSistemasClientServer) toda noite \xC3\xA0 meia-noite.";

// The failure actions SetServiceRecovery() sets: a restart after
// kRestartDelayMs at the first, the second and every later failure (the
// last action repeats for every failure after it).
std::vector<SC_ACTION> RestartActions();

// Sets the description and the failure actions of `service` (opened with
// SERVICE_CHANGE_CONFIG and SERVICE_START, as restarting needs).  Raises
// std::runtime_error with the system's text when one cannot be set.
void SetServiceRecovery(SC_HANDLE service);

}  // namespace cvb
