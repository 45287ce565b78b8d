// Reading the client configuration file on Linux: only a regular file, so
// that a FIFO or a device put in its place cannot hold up the start, and only
// one that nobody but root and the service's account can write or replace:
// its writer chooses the backup database the service asks and the folders it
// watches.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "base/trusted_file.h"
#include "base/unique_fd_posix.h"
#include "config/client_config.h"

namespace cvb {

namespace {

std::runtime_error FileError(const char* what, const std::string& path, int code) {
  return std::runtime_error(std::string(what) + " \"" + path + "\". " +
                            std::strerror(code != 0 ? code : EIO));
}

}  // namespace

std::string ReadRegularConfigFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const UniqueFd owned(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!owned) throw FileError("Cannot open file", path, errno);
  const int fd = owned.get();
  struct stat st {};
  if (fstat(fd, &st) != 0) throw FileError("Cannot read file", path, errno);
  if (S_ISDIR(st.st_mode)) throw FileError("Cannot read file", path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    throw std::runtime_error("Cannot read file \"" + path +
                             "\". Not a regular file (a FIFO, socket or device is never read)");
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxConfigFileSize) {
    throw std::runtime_error("Cannot read file \"" + path + "\". The file is larger than " +
                             std::to_string(kMaxConfigFileSize / (1024 * 1024)) + " MiB");
  }
  const std::string untrusted = UntrustedFileReason(path);
  if (!untrusted.empty()) {
    throw std::runtime_error("Cannot read file \"" + path + "\". It is refused: " + untrusted);
  }
  // A regular file: reads never wait, whatever O_NONBLOCK says.
  std::string data;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError("Cannot read file", path, errno);
    }
    if (n == 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > kMaxConfigFileSize) {
      throw std::runtime_error("Cannot read file \"" + path + "\". The file is larger than " +
                               std::to_string(kMaxConfigFileSize / (1024 * 1024)) + " MiB");
    }
  }
}

}  // namespace cvb
