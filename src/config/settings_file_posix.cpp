#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/owner_posix.h"
#include "base/shared_library.h"
#include "base/system_library.h"
#include "base/trusted_path_posix.h"
#include "config/settings_file.h"

namespace cvb {

namespace {

// Settings files are a few lines long; this only stops a wrong path (a disk
// image, a log) from being read whole.
constexpr std::size_t kMaxSettingsSize = 1024 * 1024;

std::runtime_error FileError(const std::string& path, const std::string& what) {
  return std::runtime_error("Settings file \"" + path + "\": " + what);
}

std::string CheckSetting(std::string_view name, const std::string& value) {
  if (NamesClientLibrary(name) && !value.empty() && !IsFullLibraryPath(value)) {
    // A search would let the current folder or a search path decide which
    // file the service loads.
    const char* example = name == "FirebirdClientLibrary"
                              ? "/opt/firebird/lib/libfbclient.so.2"
                              : "/usr/lib/x86_64-linux-gnu/libmariadb.so.3";
    return std::string(name) + " must be the full path of the library (such as " + example +
           "), not \"" + value + "\"";
  }
  if (name != "CodePage" || value.empty()) return {};
  const iconv_t to = iconv_open(value.c_str(), "UTF-8");
  if (to == reinterpret_cast<iconv_t>(-1)) {
    return "CodePage \"" + value +
           "\" is not a code page this system knows (`iconv -l` lists them)";
  }
  (void)iconv_close(to);
  return {};
}

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The folder part and the file name of `path` ("." for a bare name).
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    folder = ".";
    name = path;
  } else {
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
}

// Whoever can write the settings chooses the service-control tool, which runs
// with the service's rights: as sudo and ssh do with their files, the file
// must belong to the service's account and its folder to that account or
// root, and neither may be writable by group or others.  Checked on the
// descriptors that are read, so nothing can be swapped in between.
void CheckWhoCanWrite(const std::string& path, const std::string& folder, const struct stat& file,
                      const struct stat& dir) {
  const uid_t self = geteuid();
  const std::string self_text = std::to_string(self);
  if (file.st_uid != self) {
    throw FileError(path, "is owned by uid " + std::to_string(file.st_uid) +
                              ", not by the service's account (uid " + self_text +
                              "); whoever owns it chooses the tool the service runs: chown " +
                              self_text + " " + path);
  }
  if ((file.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw FileError(
        path, "can be written by group or others (mode " + ModeText(file.st_mode) +
                  "); whoever writes it chooses the tool the service runs: chmod go-w " + path);
  }
  if (dir.st_uid != self && dir.st_uid != 0) {
    throw FileError(path, "its folder \"" + folder + "\" is owned by uid " +
                              std::to_string(dir.st_uid) +
                              ", neither root nor the service's account; whoever owns it can "
                              "replace the file: chown " +
                              self_text + " " + folder);
  }
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw FileError(path, "its folder \"" + folder + "\" can be written by group or others (mode " +
                              ModeText(dir.st_mode) + "), who can replace the file: chmod go-w " +
                              folder + ", or keep the settings in a folder of their own");
  }
}

}  // namespace

// A settings file that is not there: every default, when the default path is
// missing and nobody but an administrator could have made it so.  A file that
// the environment names must be there: a wrong name, or a folder on its way
// swapped for a link to nowhere, must not start the service on defaults.
LoadedSettings MissingSettings(const std::string& path, bool named) {
  if (named) {
    throw FileError(path, std::string("does not exist (named by ") + kSettingsEnvironment +
                              "); create it, or unset " + kSettingsEnvironment +
                              " for the default " + kDefaultSettingsPath);
  }
  const PathTrust trust = CheckTrustedPath(path);
  if (!trust.missing)
    throw FileError(path, trust.reason.empty() ? "cannot be opened" : trust.reason);
  return {Settings{}, "(defaults)"};
}

LoadedSettings LoadSettings() {
  const char* env = std::getenv(kSettingsEnvironment);
  const bool named = env != nullptr && *env != '\0';
  const std::string path = named ? env : kDefaultSettingsPath;

  std::string folder, name;
  SplitPath(path, folder, name);
  if (name.empty()) throw FileError(path, "is not a regular file");
  UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ENOENT) return MissingSettings(path, named);
    throw FileError(path, std::string("cannot be opened: ") + std::strerror(errno));
  }
  // O_NONBLOCK keeps a FIFO at that path from blocking the start; it is
  // refused below as not a regular file.  The file itself must not be a
  // symbolic link: its folder is the one checked.
  UniqueFd fd(
      openat(dir.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return MissingSettings(path, named);
    if (errno == ELOOP) {
      throw FileError(path, "is a symbolic link; name the file itself");
    }
    throw FileError(path, std::string("cannot be opened: ") + std::strerror(errno));
  }
  struct stat st {};
  struct stat dir_st {};
  if (fstat(fd.get(), &st) != 0 || fstat(dir.get(), &dir_st) != 0) {
    throw FileError(path, std::string("cannot be examined: ") + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) throw FileError(path, "is not a regular file");
  CheckWhoCanWrite(path, folder, st, dir_st);
  // Every folder above it too, as ssh's StrictModes does: whoever could
  // replace one of them could put other settings in this one's place.
  if (const PathTrust trust = CheckTrustedPath(path); !trust.reason.empty()) {
    throw FileError(path, trust.reason);
  }
  if (static_cast<std::size_t>(st.st_size) > kMaxSettingsSize) {
    throw FileError(path, "is larger than 1 MiB; it cannot be a settings file");
  }

  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(path, std::string("cannot be read: ") + std::strerror(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxSettingsSize) {
      throw FileError(path, "is larger than 1 MiB; it cannot be a settings file");
    }
  }

  Settings settings = ParseSettings(text, path, CheckSetting);
  // Checked on the descriptor that was read, so the file cannot be swapped
  // between the check and the read.
  if (HoldsPassword(settings) && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    throw FileError(path, "holds a password but can be read by group or others (mode " +
                              ModeText(st.st_mode) +
                              "); make it readable by its owner alone: chmod 600 " + path);
  }
  return {std::move(settings), path};
}

}  // namespace cvb
