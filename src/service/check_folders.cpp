#include <ostream>
#include <string>

#include "service/UMain.h"
#include "service/check.h"
#include "supervision/folder_watcher.h"

namespace cvb {

namespace {
void PrintFolder(std::ostream& out, const char* monitor, const std::string& path,
                 FolderWatcher& watcher) {
  out << monitor << ": " << path;
  if (!path.empty() && watcher.IsDirectory(path)) {
    out << " (exists)\n";
  } else {
    out << " (missing: no watch will start)\n";
  }
}
}  // namespace

// The two watched folders as the start-up step will find them.  A missing
// folder is not a failure of the check: the service runs without its watch.
bool CheckFolders(TCorvaneSistemasBackup_upt& svc, std::ostream& out) {
  const ClientConfig config = svc.Config();
  FolderWatcher& watcher = *svc.platform().folders;
  PrintFolder(out, "Folder_EXE", config.Str_Caminho_Pasta_Monitorar_EXE, watcher);
  PrintFolder(out, "Folder_DB", config.Str_Caminho_Pasta_Monitorar_DB, watcher);
  return true;
}

}  // namespace cvb
