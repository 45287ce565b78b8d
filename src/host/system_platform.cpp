/*
 * Runs a platform layer's maker functions, stores the objects they return in one SystemPlatform,
 * and then fills its Platform with plain pointers to them. The start variant wraps this and turns
 * an exception into a log entry and a null result.
 */
#include "host/system_platform.h"

#include <exception>

#include "base/identity.h"

namespace cvb {

std::unique_ptr<SystemPlatform> MakeSystemPlatform(const PlatformParts& parts,
                                                   const Settings& settings, EventLog& event_log) {
  // Copies the source name but only refers to the log, so a copy of this callback may outlive
  // `parts`, not `event_log`.
  const FailureReport report = [&event_log, source = parts.failure_source](const std::string& m) {
    event_log.Error(source, m);
  };
  auto sys = std::make_unique<SystemPlatform>();
  // The settings' service-control tool first: a tool that others can
  // replace is refused before anything else is made.
  sys->services = parts.services(settings, report);
  sys->clock = parts.clock(settings);
  sys->codec = parts.codec(settings);
  sys->regional = parts.regional();
  sys->processes = parts.processes();
  sys->folders = parts.folders(report);
  sys->firebird = parts.firebird(settings);
  sys->mysql = parts.mysql(settings);
  // Calling an empty std::function throws, so this optional maker is tested first; without it
  // p.known_folders below is null.
  if (parts.known_folders) sys->known_folders = parts.known_folders();
  // These pointers own nothing: they hold only while `sys` keeps its objects.
  Platform& p = sys->platform;
  p.clock = sys->clock.get();
  p.event_log = &event_log;
  p.codec = sys->codec.get();
  p.regional = sys->regional.get();
  p.processes = sys->processes.get();
  p.services = sys->services.get();
  p.folders = sys->folders.get();
  p.firebird = sys->firebird.get();
  p.mysql = sys->mysql.get();
  p.known_folders = sys->known_folders.get();
  p.exe_dir = parts.exe_dir;
  p.path_separator = parts.path_separator;
  p.files = parts.files;
  p.failure_source = parts.failure_source;
  p.settings = settings;
  return sys;
}

std::string StartFailureText(const std::string& message) {
  return "Service failed on start: " + message;
}

std::unique_ptr<SystemPlatform> StartSystemPlatform(const PlatformParts& parts,
                                                    const Settings& settings, EventLog& event_log) {
  try {
    return MakeSystemPlatform(parts, settings, event_log);
  } catch (const std::exception& e) {
    // Unwinding has already destroyed the objects made before the failure.
    event_log.Error(kStartFailureSource, StartFailureText(e.what()));
    return nullptr;
  }
}

}  // namespace cvb
