#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "config/settings_file.h"

namespace cvb {

namespace {

// Settings files are a few lines long; this only stops a wrong path (a disk
// image, a log) from being read whole.
constexpr std::size_t kMaxSettingsSize = 1024 * 1024;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) (void)close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::runtime_error FileError(const std::string& path, const std::string& what) {
  return std::runtime_error("Settings file \"" + path + "\": " + what);
}

std::string CheckSetting(std::string_view name, const std::string& value) {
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

}  // namespace

LoadedSettings LoadSettings() {
  const char* named = std::getenv(kSettingsEnvironment);
  const std::string path = named != nullptr && *named != '\0' ? named : kDefaultSettingsPath;

  // O_NONBLOCK keeps a FIFO at that path from blocking the start; it is
  // refused below as not a regular file.
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {Settings{}, "(defaults)"};
    throw FileError(path, std::string("cannot be opened: ") + std::strerror(errno));
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    throw FileError(path, std::string("cannot be examined: ") + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) throw FileError(path, "is not a regular file");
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
