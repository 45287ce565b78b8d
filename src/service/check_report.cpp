/*
 * Prints the dry run's lines in order: settings source, configuration path and values, then the
 * four sections. The configuration is published to the service object before the sections run,
 * because the folder and database sections take their paths and identifiers from there. A
 * configuration that cannot be read ends the run before any section.
 */
#include <exception>
#include <ostream>

#include "config/client_config.h"
#include "service/UMain.h"
#include "service/check.h"

namespace cvb {

int RunCheck(const Platform& platform, const std::string& settings_source, std::ostream& out,
             std::ostream& err) {
  // The loop is never run: the service object only lends its operations.
  MainLoop loop(*platform.clock, [](const std::string&) {});
  TCorvaneSistemasBackup_upt svc(platform, loop);

  out << "Settings: " << settings_source << "\n";
  const std::string ini = svc.GetIniServidor();
  out << "Configuration file: " << ini << "\n";

  ConfigReadResult result;
  try {
    result = ReadClientConfig(svc.ReadIniFile(ini), *platform.codec, svc.Config(),
                              platform.path_separator);
  } catch (const std::exception& e) {
    out.flush();
    err << e.what() << "\n";
    return 1;
  }
  svc.PublishConfig(result.config);
  const ClientConfig& c = result.config;
  out << "Entidade_ID: " << c.Entidade_ID << "\n"
      << "Entidade_HTTP: " << c.Entidade_HTTP << "\n"
      << "Patch_BD_Backup: " << c.Patch_BD_Backup << "\n"
      << "Str_Caminho_Pasta_Monitorar_EXE: " << c.Str_Caminho_Pasta_Monitorar_EXE << "\n"
      << "Str_Caminho_Pasta_Monitorar_DB: " << c.Str_Caminho_Pasta_Monitorar_DB << "\n";
  // A configuration line that failed is only a warning and leaves the exit status alone.
  for (const ConfigLineFailure& f : result.failures) {
    out << "Warning: line " << f.line << ": " << f.message << "\n";
  }

  bool healthy = true;
  // The call stands left of && so that a section still runs after an earlier one failed.
  healthy = CheckProcesses(svc, out) && healthy;
  healthy = CheckFolders(svc, out) && healthy;
  healthy = CheckBackupDatabase(svc, out) && healthy;
  healthy = CheckCentralDatabase(svc, out) && healthy;
  out.flush();
  return healthy ? 0 : 1;
}

}  // namespace cvb
