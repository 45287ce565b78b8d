// Fuzzes the settings reader: arbitrary text either gives settings that keep
// the reader's promises or a std::runtime_error; any other exception, crash
// or sanitizer report is a fault.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "config/settings.h"
#include "log/system_text.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// The check the service makes: that a code page is one iconv knows.
std::string CheckSetting(std::string_view name, const std::string& value) {
  if (name != "CodePage" || value.empty()) return {};
  try {
    (void)cvb::MakeSystemCodec(value);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const cvb::Settings s = cvb::ParseSettings(text, "/etc/cvbackup.conf", CheckSetting);
    Require(s.TimeScale > 0.0 && s.TimeScale <= 1.0);
    // The clock counts scaled milliseconds in 64 bits: a century of running
    // time must fit.
    constexpr double kCenturyMs = 100.0 * 366 * 24 * 3600 * 1000;
    Require(kCenturyMs / s.TimeScale < 9.2e18);
    Require(!s.ServiceControlTool.empty());
    for (const std::string* value :
         {&s.Usuario_BD_Backup, &s.Senha_BD_Backup, &s.Servidor_BD_MySql, &s.Usuario_BD_MySql,
          &s.Senha_BD_MySql, &s.ProgramFilesDir, &s.ServiceControlTool, &s.CodePage}) {
      Require(cvb::IsValidUtf8(*value));
      Require(value->find('\n') == std::string::npos);
    }
  } catch (const std::runtime_error& e) {
    Require(std::string_view(e.what()).rfind("Settings file \"/etc/cvbackup.conf\", line ", 0) ==
            0);
  }
  return 0;
}
