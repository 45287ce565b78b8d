#pragma once

// The platform objects the service borrows, made by the host core from the
// pieces a platform layer hands in.  Both hosts build them the same way; only
// the pieces differ.

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "clients/firebird_client.h"
#include "clients/folder_watcher.h"
#include "clients/mysql_client.h"
#include "config/known_folders.h"
#include "config/settings.h"
#include "control/process_list.h"
#include "control/service_control.h"
#include "log/event_log.h"
#include "log/regional.h"
#include "log/text_codec.h"
#include "service/platform.h"

namespace cvb {

// Where a platform object reports a failure it met on its own thread.
using FailureReport = std::function<void(const std::string& message)>;

// How a platform layer makes each of its objects.  The host core calls them
// in the order listed; any of them may raise std::runtime_error (a setting
// refused, a system limit reached).
struct PlatformParts {
  std::function<std::unique_ptr<ServiceControl>(const Settings&, FailureReport)> services;
  std::function<std::unique_ptr<Clock>(const Settings&)> clock;
  std::function<std::unique_ptr<TextCodec>(const Settings&)> codec;
  std::function<std::unique_ptr<RegionalFormat>()> regional;
  std::function<std::unique_ptr<ProcessList>()> processes;
  std::function<std::unique_ptr<FolderWatcher>(FailureReport)> folders;
  std::function<std::unique_ptr<FirebirdClient>(const Settings&)> firebird;
  std::function<std::unique_ptr<MySqlClient>(const Settings&)> mysql;
  // Empty where the system records no well-known folders.
  std::function<std::unique_ptr<KnownFolders>()> known_folders;
  // The event-log source the objects' own failures are reported under.
  std::string failure_source;
  // Platform::exe_dir, path_separator and files.
  std::string exe_dir;
  std::string path_separator;
  Files* files = nullptr;
};

// Every platform object the service object borrows, kept alive together.
// The event log is not among them: the host keeps it, so that it still has
// it to report a platform that could not be made.
struct SystemPlatform {
  std::unique_ptr<ServiceControl> services;
  std::unique_ptr<Clock> clock;
  std::unique_ptr<TextCodec> codec;
  std::unique_ptr<RegionalFormat> regional;
  std::unique_ptr<ProcessList> processes;
  std::unique_ptr<FolderWatcher> folders;
  std::unique_ptr<FirebirdClient> firebird;
  std::unique_ptr<MySqlClient> mysql;
  std::unique_ptr<KnownFolders> known_folders;
  Platform platform;
};

// Makes every object for `settings`; `event_log` must outlive the result.
// Raises what a part raises; nothing made before it is kept.
std::unique_ptr<SystemPlatform> MakeSystemPlatform(const PlatformParts& parts,
                                                   const Settings& settings, EventLog& event_log);

// The text of a failed start, as the event log (journal) receives it.
std::string StartFailureText(const std::string& message);

// MakeSystemPlatform for the service's start: a part that fails is reported
// to `event_log` as a failed start (under kStartFailureSource), and the
// result is then null.
std::unique_ptr<SystemPlatform> StartSystemPlatform(const PlatformParts& parts,
                                                    const Settings& settings, EventLog& event_log);

}  // namespace cvb
