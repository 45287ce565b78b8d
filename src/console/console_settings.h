#pragma once

// The fleet console's settings: one `Name=Value` a line, `#` starts a comment
// line, blank lines are skipped.  An unknown name, a malformed line or a bad
// value is refused with the file and the line named.

#include <string>

#include "clients/mysql_client.h"

namespace cvb::console {

inline constexpr const char* kDefaultSettingsFile = "/etc/cvbackup-console/console.conf";
inline constexpr const char* kDefaultOperatorsFile = "/etc/cvbackup-console/operators";

struct ConsoleSettings {
  // Where the console listens.  An address other than a loopback one needs
  // TLS: TlsCertificate and TlsKey.
  std::string listen_address = "127.0.0.1";
  unsigned listen_port = 8470;
  std::string tls_certificate;  // PEM: the certificate (chain) the console shows
  std::string tls_key;          // PEM: its private key
  std::string operators_file = kDefaultOperatorsFile;
  // An installation whose last report is older than this is silent.
  int silence_minutes = 10;
  int page_size = 50;
  // The central database (the console's own account).
  MySqlParams database;
  std::string mysql_client_library;  // empty: libmariadb.so.3

  bool Tls() const { return !tls_certificate.empty(); }
};

// Whether `address` is a loopback address (127.0.0.0/8, ::1, localhost).
bool IsLoopback(const std::string& address);

// Reads the settings from `text` (the file's content; `file` names it in
// messages).  Raises std::runtime_error naming the file and line.
ConsoleSettings ParseConsoleSettings(const std::string& text, const std::string& file);

// Reads the file and checks it: a file that holds a password must not be
// readable by others.  Raises std::runtime_error.
ConsoleSettings ReadConsoleSettings(const std::string& file);

}  // namespace cvb::console
