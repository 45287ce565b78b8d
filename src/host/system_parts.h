#pragma once

// The platform layer's own pieces of the platform objects, for the hosts
// (host_posix.cpp, host_win.cpp): every function named here is defined by
// the platform layer being built, so this header is included only by
// platform files, where it is compiled into that platform's library.

#include <memory>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/real_clock.h"
#include "base/wall_clock.h"
#include "clients/folder_watcher.h"
#include "clients/system_clients.h"
#include "control/process_list.h"
#include "control/service_control.h"
#include "host/executable_path.h"
#include "host/system_platform.h"
#include "log/system_text.h"

namespace cvb {

// The system's pieces; `failure_source` is the event-log source of their own
// failures, `path_separator` the platform's.  The well-known folders are left
// to the platform that has them.
inline PlatformParts SystemParts(std::string failure_source, std::string path_separator) {
  PlatformParts parts;
  parts.services = [](const Settings& settings, FailureReport report) {
    return MakeSystemServiceControl(settings.ServiceControlTool, std::move(report));
  };
  parts.clock = [](const Settings& settings) -> std::unique_ptr<Clock> {
    return std::make_unique<RealClock>(SystemWallClock(), settings.TimeScale);
  };
  parts.codec = [](const Settings& settings) { return MakeSystemCodec(settings.CodePage); };
  parts.regional = MakeSystemRegional;
  parts.processes = MakeSystemProcessList;
  parts.folders = [](FailureReport report) { return MakeSystemFolderWatcher(std::move(report)); };
  parts.firebird = [](const Settings& settings) {
    return MakeSystemFirebirdClient(settings.FirebirdClientLibrary,
                                    settings.Autenticacao_BD_Backup);
  };
  parts.mysql = [](const Settings& settings) {
    return MakeSystemMySqlClient(settings.MySqlClientLibrary);
  };
  parts.failure_source = std::move(failure_source);
  parts.exe_dir = ExecutableDir();
  parts.path_separator = std::move(path_separator);
  parts.files = &SystemFiles();
  return parts;
}

}  // namespace cvb
