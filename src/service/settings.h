#pragma once

#include <string>
#include <string_view>

namespace cvb {

// The service's settings.  On Linux they come from the settings file (see
// README.md); every setting has the default shown here.
struct Settings {
  std::string Usuario_BD_Backup = "SYSDBA";
  std::string Senha_BD_Backup;
  std::string Servidor_BD_MySql;
  std::string Usuario_BD_MySql;
  std::string Senha_BD_MySql;
  std::string ProgramFilesDir = "/opt";
  std::string ServiceControlTool = "systemctl";
  std::string CodePage;  // empty: the locale's codeset (UTF-8 for C/POSIX)
  double TimeScale = 1.0;
};

// Parses the text of a settings file.  Raises std::runtime_error naming
// `path`, the line and what is wrong.
Settings ParseSettings(std::string_view text, const std::string& path);

}  // namespace cvb
