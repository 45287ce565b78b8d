/*
 * Turns the settings text into a checked ConsoleSettings. ReadConsoleSettings loads the whole file
 * and hands it to ParseConsoleSettings, which works line by line and then tests the finished
 * result as a whole. The two kinds of failure read differently: a bad line is reported with its
 * number, while a rule about several settings or a missing one names the file alone. Nothing is
 * returned half filled, since each refusal is an exception.
 */
#include "console/console_settings.h"

#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace cvb::console {

namespace {

// Strips '\r' as well as blanks, because getline leaves it at the end of each line of a file with
// CRLF endings.
std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The whole value must be digits with an optional minus: from_chars takes no leading '+' or blank,
// and the end check refuses a rest such as the "x" in "80x". Overflow arrives through ec, so n is
// compared with the limits only after a successful parse.
long Number(const std::string& value, long low, long high, const std::string& where) {
  long n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n < low || n > high) {
    throw std::runtime_error(where + ": expected a whole number from " + std::to_string(low) +
                             " to " + std::to_string(high) + ", not \"" + value + "\"");
  }
  return n;
}

bool Flag(const std::string& value, const std::string& where) {
  if (value == "0") return false;
  if (value == "1") return true;
  throw std::runtime_error(where + ": expected 0 or 1, not \"" + value + "\"");
}

}  // namespace

bool IsLoopback(const std::string& address) {
  return address == "localhost" || address == "::1" || address.rfind("127.", 0) == 0;
}

ConsoleSettings ParseConsoleSettings(const std::string& text, const std::string& file) {
  ConsoleSettings s;
  s.database.connect_timeout_s = 10;
  s.database.read_timeout_s = 30;
  s.database.write_timeout_s = 30;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string where = file + ": line " + std::to_string(number);
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    // Only the first '=' separates, so a value may contain more of them: "Senha_BD_MySql=a=b"
    // gives the password "a=b". Blanks around the value are lost. A '#' after the value is part of
    // it, and a name given twice keeps its last value.
    const auto eq = trimmed.find('=');
    if (eq == std::string::npos) throw std::runtime_error(where + ": expected Name=Value");
    const std::string name = Trim(trimmed.substr(0, eq));
    const std::string value = Trim(trimmed.substr(eq + 1));
    if (name == "ListenAddress") {
      s.listen_address = value;
    } else if (name == "ListenPort") {
      s.listen_port = static_cast<unsigned>(Number(value, 1, 65535, where));
    } else if (name == "TlsCertificate") {
      s.tls_certificate = value;
    } else if (name == "TlsKey") {
      s.tls_key = value;
    } else if (name == "OperatorsFile") {
      s.operators_file = value;
    } else if (name == "SilenceMinutes") {
      s.silence_minutes = static_cast<int>(Number(value, 1, 10080, where));
    } else if (name == "PageSize") {
      s.page_size = static_cast<int>(Number(value, 5, 500, where));
    } else if (name == "Servidor_BD_MySql") {
      s.database.host = value;
    } else if (name == "Porta_BD_MySql") {
      s.database.port = static_cast<unsigned>(Number(value, 1, 65535, where));
    } else if (name == "Usuario_BD_MySql") {
      s.database.user = value;
    } else if (name == "Senha_BD_MySql") {
      s.database.password = value;
    } else if (name == "TLS_BD_MySql") {
      s.database.tls = Flag(value, where);
    } else if (name == "CA_TLS_BD_MySql") {
      s.database.tls_ca = value;
    } else if (name == "MySqlClientLibrary") {
      // An empty value is accepted and leaves the choice to the default library.
      if (!value.empty() && value[0] != '/') {
        throw std::runtime_error(where + ": MySqlClientLibrary must be a full path");
      }
      s.mysql_client_library = value;
    } else {
      throw std::runtime_error(where + ": unknown setting \"" + name + "\"");
    }
  }
  if (s.listen_address.empty()) throw std::runtime_error(file + ": ListenAddress is empty");
  // Both or neither. Tls() looks at the certificate alone, so this check has to come before the
  // one below for Tls() to imply a key as well.
  if (s.tls_certificate.empty() != s.tls_key.empty()) {
    throw std::runtime_error(file + ": TlsCertificate and TlsKey go together");
  }
  if (!IsLoopback(s.listen_address) && !s.Tls()) {
    throw std::runtime_error(file + ": ListenAddress " + s.listen_address +
                             " is not a loopback address: the console listens beyond this machine "
                             "only over TLS (set TlsCertificate and TlsKey)");
  }
  if (s.database.host.empty()) throw std::runtime_error(file + ": Servidor_BD_MySql is not set");
  if (s.database.user.empty()) throw std::runtime_error(file + ": Usuario_BD_MySql is not set");
  if (s.operators_file.empty() || s.operators_file[0] != '/') {
    throw std::runtime_error(file + ": OperatorsFile must be a full path");
  }
  return s;
}

ConsoleSettings ReadConsoleSettings(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read the settings file " + file);
  std::ostringstream text;
  text << in.rdbuf();
  ConsoleSettings s = ParseConsoleSettings(text.str(), file);
  struct stat st {};
  // Only the read bit for others matters here; a file readable by its group passes, and so does a
  // world-readable one without a password.
  if (!s.database.password.empty() && ::stat(file.c_str(), &st) == 0 && (st.st_mode & S_IROTH)) {
    throw std::runtime_error(file + " holds a password and can be read by others: chmod o-r it");
  }
  return s;
}

}  // namespace cvb::console
