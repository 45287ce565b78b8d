#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/wipe.h"

namespace cvb {

// The service's settings.  On Linux they come from the settings file (see
// README.md); every setting has the default shown here.
struct Settings {
  std::string Usuario_BD_Backup = "SYSDBA";
  std::string Senha_BD_Backup;  // the passwords are wiped when the settings go
  // The login methods offered to the backup database, in order: SRP first,
  // legacy allowed; "Srp256,Srp" refuses a server that asks for the legacy
  // login.
  std::string Autenticacao_BD_Backup = "Srp256,Srp,Legacy_Auth";
  std::string Servidor_BD_MySql;
  std::string Usuario_BD_MySql;
  std::string Senha_BD_MySql;
  // TLS to the central server, with its certificate verified against the
  // authorities of CA_TLS_BD_MySql (empty: the system's); off by default.
  bool TLS_BD_MySql = false;
  std::string CA_TLS_BD_MySql;
  std::string ProgramFilesDir = "/opt";
  std::string ServiceControlTool = "systemctl";
  std::string CodePage;  // empty: the locale's codeset (UTF-8 for C/POSIX)
  double TimeScale = 1.0;
  // Full paths of the Firebird and MySQL client libraries; empty: the
  // platform's usual names, searched the platform's safe way.
  std::string FirebirdClientLibrary;
  std::string MySqlClientLibrary;
  // The central table into which every poll reports this installation's
  // state; empty (the default): no report.  Only a plain table name is
  // accepted (see base/sql_name.h).
  std::string FleetReportTable;
  // A group whose members may read the live status (`/status`) besides root
  // (Linux); empty: root alone.
  std::string StatusGroup;

  Settings() = default;
  Settings(const Settings&) = default;
  Settings& operator=(const Settings&) = default;
  ~Settings() {
    Wipe(Senha_BD_Backup);
    Wipe(Senha_BD_MySql);
  }
};

// Whether the setting `name` names a client library (a full path).
bool NamesClientLibrary(std::string_view name);

// What is wrong with `value` as a list of Firebird login methods (names
// from Srp, Srp224, Srp256, Srp384, Srp512 and Legacy_Auth, separated by
// commas without blanks, each at most once), or empty text when it is good.
// The settings file allows blanks around the commas and drops them.
std::string FirebirdLoginMethodsProblem(std::string_view value);

// Whether the settings hold a password (a non-empty Senha_BD_Backup or
// Senha_BD_MySql).
bool HoldsPassword(const Settings& settings);

// A check of a setting's value that the portable parser cannot make itself
// (on Linux: that the code page is known to iconv).  Returns empty text when
// the value is good, otherwise what is wrong with it.
using SettingCheck = std::function<std::string(std::string_view name, const std::string& value)>;

// Parses the text of a settings file: UTF-8, one Name=Value per line (blanks
// around name and value are ignored), lines whose first non-blank character
// is "#" are comments, blank lines are ignored; a name given twice takes its
// last value.  Raises std::runtime_error naming `path`, the line and what is
// wrong for an unknown name, a malformed line or a bad value.  No message
// ever shows a value of a password.
Settings ParseSettings(std::string_view text, const std::string& path,
                       const SettingCheck& check = {});

}  // namespace cvb
