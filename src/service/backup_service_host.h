#pragma once

#include <string>

namespace cvb {

// The backup service as the components that watch and restart it see it:
// its process, its commands and the activity log.  Each component's host
// interface adds what that component needs besides.
class BackupServiceHost {
 public:
  virtual ~BackupServiceHost() = default;
  virtual bool IsRunningProcess(const std::string& exeFileName) = 0;
  // Hand a stop or start of the backup service to the service-control tool.
  virtual void StopBackup() = 0;
  virtual void StartBackup() = 0;
  virtual void SetLOG(const std::string& Str_Nome_Janela, const std::string& Str_Mensagem) = 0;
};

}  // namespace cvb
