#pragma once

#include <memory>
#include <string>

#include "log/event_log.h"

namespace cvb {

// syslog (the journal) under the given source, and stderr.
std::unique_ptr<EventLog> MakeSystemEventLog();

// Registers the service with the service manager, or removes it.  Raise
// std::runtime_error with the system's text for what failed.
void InstallService();
void UninstallService();

}  // namespace cvb
