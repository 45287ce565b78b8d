// Shared libraries through LoadLibraryExW, searched only where an ordinary
// user cannot plant a file: a bare name in the program's own folder and the
// system folder (never the current folder nor PATH), a full path in that file
// itself (and its dependencies beside it or in the system folder).

#include <windows.h>

#include <memory>

#include "base/owner_win.h"
#include "base/system_library.h"
#include "base/wide_win.h"

namespace cvb {

std::unique_ptr<SharedLibrary> LoadSystemLibrary(const std::string& file, const std::string& what) {
  const bool full = IsFullLibraryPath(file);
  if (!full && file.find_first_of("\\/") != std::string::npos) {
    throw std::runtime_error("Cannot load the " + what + " " + file +
                             ": a library is named by a bare file name or a full path");
  }
  const DWORD search = full ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32
                            : LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
  // No "insert the disk" dialog for a path on an empty drive.
  DWORD old_mode = 0;
  const BOOL mode_set = SetThreadErrorMode(SEM_FAILCRITICALERRORS, &old_mode);
  UniqueModule module(LoadLibraryExW(Widen(file).c_str(), nullptr, search));
  const DWORD error = GetLastError();
  if (mode_set) (void)SetThreadErrorMode(old_mode, nullptr);
  if (!module) {
    throw std::runtime_error("Cannot load the " + what + " " + file + ": " +
                             WindowsErrorText(error));
  }
  // Pin the module, as RTLD_NODELETE does on Linux: freeing the handle
  // never unmaps a library whose threads may still run.
  HMODULE pinned = nullptr;
  (void)GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(module.get()), &pinned);
  // The finder holds the handle (the library itself stays mapped: the module
  // is pinned); a shared_ptr, since a Finder is copyable.
  auto held = std::make_shared<UniqueModule>(std::move(module));
  return std::make_unique<SharedLibrary>(file, what, [held](const char* name) {
    return reinterpret_cast<SharedLibrary::Address>(GetProcAddress(held->get(), name));
  });
}

bool IsFullLibraryPath(const std::string& file) {
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (file.size() >= 3 && letter(file[0]) && file[1] == ':' && separator(file[2])) return true;
  return file.size() >= 3 && separator(file[0]) && separator(file[1]) && !separator(file[2]);
}

}  // namespace cvb
