// Files on Linux: paths are bytes, UTF-8 as the program keeps them.  Every
// descriptor is close-on-exec, so a tool started by another thread while a
// file is open does not inherit it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/files.h"
#include "base/files_posix.h"
#include "base/owner_posix.h"
#include "base/trusted_file.h"

namespace cvb {

namespace {

FileError Failure(const char* what, const std::string& path, int code) {
  if (code == 0) code = EIO;
  return FileError(std::string(what) + " \"" + path + "\". " + std::strerror(code), code);
}

class PosixFiles final : public Files {
 public:
  // Buffered: one write at the close, where a full disk is reported.
  void Append(const std::string& path, std::string_view bytes) override {
    errno = 0;
    UniqueFile file(std::fopen(path.c_str(), kAppendMode));
    if (!file) throw Failure("Cannot open file", path, errno);
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
      const int code = errno;
      file.reset();
      throw Failure("Cannot write to file", path, code);
    }
    errno = 0;
    if (file.close() != 0) throw Failure("Cannot close file", path, errno);
  }

  std::string ReadRegular(const std::string& path, std::size_t max_size) override {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const UniqueFd owned(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!owned) throw Failure("Cannot open file", path, errno);
    const int fd = owned.get();
    struct stat st {};
    if (fstat(fd, &st) != 0) throw Failure("Cannot read file", path, errno);
    if (S_ISDIR(st.st_mode)) throw Failure("Cannot read file", path, EISDIR);
    if (!S_ISREG(st.st_mode)) {
      throw std::runtime_error("Cannot read file \"" + path +
                               "\". Not a regular file (a FIFO, socket or device is never read)");
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_size) {
      throw std::runtime_error(TooLargeText(path, max_size));
    }
    // A regular file: reads never wait, whatever O_NONBLOCK says.
    std::string data;
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Failure("Cannot read file", path, errno);
      }
      if (n == 0) return data;
      data.append(buffer, static_cast<std::size_t>(n));
      if (data.size() > max_size) throw std::runtime_error(TooLargeText(path, max_size));
    }
  }

  std::string Untrusted(const std::string& path) override { return UntrustedFileReason(path); }
};

}  // namespace

Files& SystemFiles() {
  static PosixFiles files;
  return files;
}

}  // namespace cvb
