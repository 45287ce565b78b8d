#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "host/executable_path.h"
#include "host/system_host.h"
#include "service/UMain.h"

namespace cvb {

namespace {

constexpr const char* kDefaultUnitDir = "/etc/systemd/system";

std::string UnitDir() {
  const char* dir = std::getenv("CVBACKUP_UPT_UNIT_DIR");
  return (dir != nullptr && *dir != '\0') ? dir : kDefaultUnitDir;
}

std::string UnitName() { return std::string(kServiceName) + ".service"; }

std::string SystemText(int code) { return std::strerror(code); }

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// systemd quotes a path with blanks in double quotes, as the service manager
// of the original platform does.
std::string QuotedPath(const std::string& path) {
  return path.find(' ') == std::string::npos ? path : "\"" + path + "\"";
}

// Only the real unit folder under a running systemd needs a reload; a unit
// folder of the tests is left to itself.
void ReloadSystemd() {
  if (UnitDir() != kDefaultUnitDir || !Exists("/run/systemd/system")) return;
  (void)std::system("systemctl daemon-reload >/dev/null 2>&1");
}

}  // namespace

void InstallService() {
  const std::string dir = UnitDir();
  const std::string unit = dir + "/" + UnitName();
  if (Exists(unit)) throw std::runtime_error("The specified service already exists.");
  const std::string exe = ExecutablePath();
  if (exe.empty()) throw std::runtime_error(SystemText(errno));

  std::string text;
  text += "[Unit]\n";
  text += std::string("Description=") + kDisplayName + "\n";
  text += "Wants=network-online.target\n";
  text += "After=network-online.target\n\n";
  text += "[Service]\n";
  text += "Type=notify\n";
  text += "NotifyAccess=main\n";
  text += "ExecStart=" + QuotedPath(exe) + "\n";
  if (const char* settings = std::getenv("CVBACKUP_UPT_SETTINGS");
      settings != nullptr && *settings != '\0') {
    text += std::string("Environment=\"CVBACKUP_UPT_SETTINGS=") + settings + "\"\n";
  }
  text += "\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";

  {
    std::ofstream out(unit, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error(SystemText(errno));
    out << text;
    out.flush();
    if (!out) {
      const int code = errno;
      ::unlink(unit.c_str());
      throw std::runtime_error(SystemText(code));
    }
  }
  // Enabled for multi-user.target, as `systemctl enable` would link it.
  const std::string wants = dir + "/multi-user.target.wants";
  if (::mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST) {
    const int code = errno;
    ::unlink(unit.c_str());
    throw std::runtime_error(SystemText(code));
  }
  const std::string link = wants + "/" + UnitName();
  ::unlink(link.c_str());
  if (::symlink(unit.c_str(), link.c_str()) != 0) {
    const int code = errno;
    ::unlink(unit.c_str());
    throw std::runtime_error(SystemText(code));
  }
  ReloadSystemd();
}

void UninstallService() {
  const std::string dir = UnitDir();
  const std::string unit = dir + "/" + UnitName();
  if (!Exists(unit)) {
    throw std::runtime_error("The specified service does not exist as an installed service.");
  }
  const std::string link = dir + "/multi-user.target.wants/" + UnitName();
  if (::unlink(link.c_str()) != 0 && errno != ENOENT) throw std::runtime_error(SystemText(errno));
  if (::unlink(unit.c_str()) != 0) throw std::runtime_error(SystemText(errno));
  ReloadSystemd();
}

}  // namespace cvb
