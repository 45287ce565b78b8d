// Files on Windows: every path goes to the wide API (CreateFileW), so that a
// folder name in any language opens as the program spells it; the C
// runtime's narrow calls would read the bytes in the ANSI code page.  Handles
// are never inherited (no security attributes that ask for it), so a tool the
// service starts meanwhile does not hold the file.

#include <windows.h>

#include <climits>
#include <stdexcept>
#include <string>

#include "base/files.h"
#include "base/owner_win.h"
#include "base/trusted_file.h"
#include "base/wide_win.h"

namespace cvb {

namespace {

FileError Failure(const char* what, const std::string& path, DWORD code) {
  return FileError(std::string(what) + " \"" + path + "\". " + WindowsErrorText(code),
                   static_cast<int>(code));
}

class WindowsFiles final : public Files {
 public:
  // FILE_APPEND_DATA alone: every write goes to the end, even when another
  // process appended meanwhile.  Shared for reading only.
  void Append(const std::string& path, std::string_view bytes) override {
    UniqueHandle file(CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) throw Failure("Cannot open file", path, GetLastError());
    while (!bytes.empty()) {
      const DWORD chunk = bytes.size() > INT_MAX ? INT_MAX : static_cast<DWORD>(bytes.size());
      DWORD written = 0;
      if (!WriteFile(file.get(), bytes.data(), chunk, &written, nullptr) || written == 0) {
        const DWORD code =
            written == 0 && GetLastError() == ERROR_SUCCESS ? ERROR_WRITE_FAULT : GetLastError();
        throw Failure("Cannot write to file", path, code);
      }
      bytes.remove_prefix(written);
    }
    if (!file.close()) throw Failure("Cannot close file", path, GetLastError());
  }

  // A pipe or device in the file's place is refused at once; the file is
  // shared with other readers but not with writers.
  std::string ReadRegular(const std::string& path, std::size_t max_size) override {
    UniqueHandle file(CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) throw Failure("Cannot open file", path, GetLastError());
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
      throw std::runtime_error("Cannot read file \"" + path +
                               "\". Not a regular file (a pipe or device is never read)");
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) {
      throw Failure("Cannot read file", path, GetLastError());
    }
    if (static_cast<unsigned long long>(size.QuadPart) > max_size) {
      throw std::runtime_error(TooLargeText(path, max_size));
    }
    std::string data;
    char buffer[64 * 1024];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
        throw Failure("Cannot read file", path, GetLastError());
      }
      if (n == 0) return data;
      data.append(buffer, n);
      if (data.size() > max_size) throw std::runtime_error(TooLargeText(path, max_size));
    }
  }

  std::string Untrusted(const std::string& path) override { return UntrustedFileReason(path); }
};

}  // namespace

Files& SystemFiles() {
  static WindowsFiles files;
  return files;
}

}  // namespace cvb
