/*
 * Writes program messages to the standard handles and to a message box. Each write first checks
 * that its handle leads somewhere, then picks the encoding by whether that is a console.
 */
#include <windows.h>

#include <climits>

#include "base/identity.h"
#include "base/wide_win.h"
#include "host/console_win.h"

namespace cvb {

bool HasStandardHandle(unsigned long which) {
  const HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

void WriteStandard(unsigned long which, const std::string& text) {
  if (!HasStandardHandle(which) || text.empty()) return;
  const HANDLE h = GetStdHandle(which);
  const std::wstring wide = Widen(text);
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console handle, which tells a console from a pipe or file.
  if (GetConsoleMode(h, &mode)) {
    DWORD written = 0;
    (void)WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  // WideCharToMultiByte takes its length as an int.
  if (wide.size() > INT_MAX) return;
  const int size = static_cast<int>(wide.size());
  // This first call only measures; with an explicit length, no terminating null is counted or
  // written.
  const int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return;
  std::string bytes(static_cast<std::size_t>(n), '\0');
  (void)WideCharToMultiByte(CP_ACP, 0, wide.data(), size, bytes.data(), n, nullptr, nullptr);
  DWORD written = 0;
  (void)WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void ShowMessageBox(bool error, const std::string& text) {
  // Written before the box opens, because MessageBoxW blocks until it is dismissed.
  WriteStandard(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE, text + "\r\n");
  const std::wstring wide = Widen(text);
  const std::wstring title = Widen(kExecutableName);
  (void)MessageBoxW(nullptr, wide.c_str(), title.c_str(),
                    MB_OK | (error ? MB_ICONERROR : MB_ICONINFORMATION));
}

}  // namespace cvb
