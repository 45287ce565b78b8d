/*
 * Installs the service by writing a systemd unit and linking it under multi-user.target.wants, and
 * uninstalls it by removing both. InstallService makes its checks before it writes, so a refusal
 * there leaves the folder untouched. Failed system calls are thrown as std::runtime_error with the
 * system's text, and once the unit is in place a later failure tries to take it out again.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/identity.h"
#include "base/owner_posix.h"
#include "host/executable_guard.h"
#include "host/executable_path.h"
#include "host/system_host.h"
#include "host/systemd_unit.h"

namespace cvb {

namespace {

constexpr const char* kDefaultUnitDir = "/etc/systemd/system";

std::string UnitDir() {
  const char* dir = std::getenv("CVBACKUP_UPT_UNIT_DIR");
  // A variable set to an empty string counts as unset.
  return (dir != nullptr && *dir != '\0') ? dir : kDefaultUnitDir;
}

std::string UnitName() { return std::string(kServiceName) + ".service"; }

std::string SystemText(int code) { return std::strerror(code); }

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as existing; any error, not just a
  // missing file, counts as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

// Writes `text` as `name` in the folder `dir` with mode 0644 whatever the
// umask: into a new temporary file of that folder (O_EXCL: never through a
// link someone put there), then renamed into place without replacing
// anything that appeared meanwhile.
void WriteUnitFile(int dir, const std::string& name, const std::string& text) {
  std::string temp;
  UniqueFd fd;
  // A name already taken (EEXIST) moves on to the next number: process 4321 tries a name ending in
  // ".4321.0", then ".4321.1". Any other error ends the attempts at once.
  for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
    temp = "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(attempt);
    fd.reset(
        ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0 && errno != EEXIST) throw std::runtime_error(SystemText(errno));
  }
  if (fd.get() < 0) throw std::runtime_error(SystemText(EEXIST));
  // Callers pass errno by value, so the unlinkat here cannot change the code that is reported.
  const auto fail = [&](int code) {
    (void)::unlinkat(dir, temp.c_str(), 0);
    throw std::runtime_error(SystemText(code));
  };
  // Under umask 0077 the 0644 given to openat becomes 0600; fchmod is not subject to the mask.
  if (::fchmod(fd.get(), 0644) != 0) fail(errno);
  std::size_t done = 0;
  // write may take only part of the text, so the loop goes on from `done`.
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that a crash does not leave the final name on a file with
  // missing content.
  if (::fsync(fd.get()) != 0) fail(errno);
  if (fd.close() != 0) fail(errno);
  // Closes the gap after InstallService's own Exists check: a unit created in between gives EEXIST
  // here.
  if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) {
      (void)::unlinkat(dir, temp.c_str(), 0);
      throw std::runtime_error("The specified service already exists.");
    }
    fail(errno);
  }
}

// Only the real unit folder under a running systemd needs a reload; a unit
// folder of the tests is left to itself.
void ReloadSystemd() {
  if (UnitDir() != kDefaultUnitDir || !Exists("/run/systemd/system")) return;
  (void)std::system("systemctl daemon-reload >/dev/null 2>&1");
}

}  // namespace

void InstallService() {
  const std::string dir_path = UnitDir();
  const std::string name = UnitName();
  const std::string unit = dir_path + "/" + name;
  if (Exists(unit)) throw std::runtime_error("The specified service already exists.");
  const std::string exe = ExecutablePath();
  if (exe.empty()) throw std::runtime_error(SystemText(errno));
  const char* settings = std::getenv("CVBACKUP_UPT_SETTINGS");
  const std::string text = SystemdUnitText(exe, settings != nullptr ? settings : "");
  CheckExecutableIsRoots(exe);

  UniqueFd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) throw std::runtime_error(SystemText(errno));
  WriteUnitFile(dir.get(), name, text);

  // Enabled for multi-user.target, as `systemctl enable` would link it.
  const auto undo = [&](int code) {
    (void)::unlinkat(dir.get(), name.c_str(), 0);
    throw std::runtime_error(SystemText(code));
  };
  const char* wants_name = "multi-user.target.wants";
  // An existing folder is normal, as other units share it; undo therefore leaves it in place.
  if (::mkdirat(dir.get(), wants_name, 0755) != 0 && errno != EEXIST) undo(errno);
  UniqueFd wants(::openat(dir.get(), wants_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (wants.get() < 0) undo(errno);
  (void)::unlinkat(wants.get(), name.c_str(), 0);
  // symlinkat does not replace an existing name, so a leftover link is removed just before.
  if (::symlinkat(unit.c_str(), wants.get(), name.c_str()) != 0) undo(errno);
  ReloadSystemd();
}

void UninstallService() {
  const std::string dir = UnitDir();
  const std::string unit = dir + "/" + UnitName();
  if (!Exists(unit)) {
    throw std::runtime_error("The specified service does not exist as an installed service.");
  }
  const std::string link = dir + "/multi-user.target.wants/" + UnitName();
  // The link goes first: if that fails, the unit is still there and uninstall can be run again. A
  // link already gone is no error.
  if (::unlink(link.c_str()) != 0 && errno != ENOENT) throw std::runtime_error(SystemText(errno));
  if (::unlink(unit.c_str()) != 0) throw std::runtime_error(SystemText(errno));
  ReloadSystemd();
}

}  // namespace cvb
