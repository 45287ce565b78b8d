/*
 * Asks Windows for the running executable's path and cuts its folder from that.
 */
#include <windows.h>

#include "base/wide_win.h"
#include "host/executable_path.h"

namespace cvb {

std::string ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    // A truncated result returns the full buffer size, so only a smaller n is complete; the buffer
    // grows from 260 to 520 and so on.
    if (n < path.size()) {
      path.resize(n);
      return Narrow(path);
    }
    path.resize(path.size() * 2);  // truncated: try a larger buffer
  }
}

std::string ExecutableDir() {
  const std::string path = ExecutablePath();
  const auto slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string(".\\") : path.substr(0, slash + 1);
}

}  // namespace cvb
