#pragma once

#include <string>

#include "base/identity.h"
#include "config/settings.h"

namespace cvb {

class Clock;
class Files;
class EventLog;
class TextCodec;
class RegionalFormat;
class ProcessList;
class ServiceControl;
class FolderWatcher;
class FirebirdClient;
class MySqlClient;
class KnownFolders;

// Everything the service object takes from the operating system.  Production
// builds it from the platform layer; tests hand in fakes.  Not owned.
struct Platform {
  Clock* clock = nullptr;
  EventLog* event_log = nullptr;
  TextCodec* codec = nullptr;
  RegionalFormat* regional = nullptr;
  ProcessList* processes = nullptr;
  ServiceControl* services = nullptr;
  FolderWatcher* folders = nullptr;
  FirebirdClient* firebird = nullptr;
  MySqlClient* mysql = nullptr;
  // The registry's well-known folders (Windows); null where the system has
  // none, and the ProgramFilesDir setting gives the program-files folder.
  KnownFolders* known_folders = nullptr;
  // Folder of the running executable, ending in a path separator.
  std::string exe_dir;
  // "/" on Linux, "\\" on Windows: joins the configuration file's path and
  // the watched folders.
  std::string path_separator = "/";
  // Opens the activity log and the client configuration file.
  Files* files = nullptr;
  // The event-log source of every failure that escapes a handler or that a
  // platform object meets: the executable's name.
  std::string failure_source = kExecutableName;
  Settings settings;
};

}  // namespace cvb
