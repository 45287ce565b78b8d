/*
 * Appends to and reads files through C stdio, turning a failed call's errno into a FileError that
 * names the path. errno is cleared before each of these calls so that a stale code is not
 * reported.
 */
#include "harness/plain_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/owner.h"

namespace cvb::test {

namespace {

FileError Failure(const char* what, const std::string& path, int code) {
  // The C library may fail without setting errno; EIO keeps such a failure from reading as
  // success.
  if (code == 0) code = EIO;
  return FileError(std::string(what) + " \"" + path + "\". " + std::strerror(code), code);
}

}  // namespace

void PlainFiles::Append(const std::string& path, std::string_view bytes) {
  errno = 0;
  UniqueFile file(std::fopen(path.c_str(), "ab"));
  if (!file) throw Failure("Cannot open file", path, errno);
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
    // Saved before the close, which may overwrite errno.
    const int code = errno;
    file.reset();
    throw Failure("Cannot write to file", path, code);
  }
  errno = 0;
  // Buffered bytes may reach the file only here, so a full disk can first show at the close.
  if (file.close() != 0) throw Failure("Cannot close file", path, errno);
}

std::string PlainFiles::ReadRegular(const std::string& path, std::size_t max_size) {
  errno = 0;
  UniqueFile file(std::fopen(path.c_str(), "rb"));
  if (!file) throw Failure("Cannot open file", path, errno);
  constexpr std::size_t kChunk = 64 * 1024;
  std::string data;
  for (;;) {
    const std::size_t had = data.size();
    data.resize(had + kChunk);
    errno = 0;
    const std::size_t n = std::fread(data.data() + had, 1, kChunk, file.get());
    const int read_errno = errno;
    data.resize(had + n);
    // Checked after each chunk, so at most 64 KiB beyond the limit is held; exactly max_size bytes
    // pass.
    if (data.size() > max_size) throw std::runtime_error(TooLargeText(path, max_size));
    if (n < kChunk) {
      // A directory opens on some systems and fails only here (EISDIR).
      if (std::ferror(file.get())) throw Failure("Cannot read file", path, read_errno);
      return data;
    }
  }
}

}  // namespace cvb::test
