/*
 * Converts between UTF-8 and UTF-16 in two passes: the first call asks the API for the length, the
 * second fills a string of that size. System error messages are fetched as UTF-16 and go through
 * Narrow.
 */
#include "base/wide_win.h"

#include <windows.h>

#include <climits>

#include "base/owner_win.h"

namespace cvb {

std::wstring Widen(std::string_view utf8) {
  // The API takes the length as an int, so input beyond INT_MAX gives an empty string, just as
  // empty input does.
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  const int size = static_cast<int>(utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  (void)MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return {};
  const int size = static_cast<int>(utf16.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  (void)WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::string WindowsErrorText(std::uint32_t code) {
  LocalMemory<wchar_t> buffer;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(buffer.put()), 0, nullptr);
  std::wstring text;
  if (n > 0 && buffer) text.assign(buffer.get(), n);
  // A message made up only of these characters ends up empty and falls back to the number, e.g.
  // "Error 5".
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  if (text.empty()) return "Error " + std::to_string(code);
  return Narrow(text);
}

}  // namespace cvb
