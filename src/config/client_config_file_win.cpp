// Reading the client configuration file on Windows: a file on disk only
// (a pipe or device in its place is refused at once), opened for reading with
// sharing that lets other readers in but refuses writers.

#include <windows.h>

#include <stdexcept>
#include <string>

#include "base/wide_win.h"
#include "config/client_config.h"

namespace cvb {

namespace {

std::runtime_error FileError(const char* what, const std::string& path, DWORD code) {
  return std::runtime_error(std::string(what) + " \"" + path + "\". " + WindowsErrorText(code));
}

std::runtime_error TooLarge(const std::string& path) {
  return std::runtime_error("Cannot read file \"" + path + "\". The file is larger than " +
                            std::to_string(kMaxConfigFileSize / (1024 * 1024)) + " MiB");
}

}  // namespace

std::string ReadRegularConfigFile(const std::string& path) {
  const HANDLE file = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw FileError("Cannot open file", path, GetLastError());
  struct Closer {
    HANDLE h;
    ~Closer() { (void)CloseHandle(h); }
  } closer{file};
  if (GetFileType(file) != FILE_TYPE_DISK) {
    throw std::runtime_error("Cannot read file \"" + path +
                             "\". Not a regular file (a pipe or device is never read)");
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) throw FileError("Cannot read file", path, GetLastError());
  if (static_cast<unsigned long long>(size.QuadPart) > kMaxConfigFileSize) throw TooLarge(path);
  std::string data;
  char buffer[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
      throw FileError("Cannot read file", path, GetLastError());
    }
    if (n == 0) return data;
    data.append(buffer, n);
    if (data.size() > kMaxConfigFileSize) throw TooLarge(path);
  }
}

}  // namespace cvb
