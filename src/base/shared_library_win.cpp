// Shared libraries through LoadLibraryExW, searched only where an ordinary
// user cannot plant a file: a bare name in the program's own folder and the
// system folder (never the current folder nor PATH), a full path in that file
// itself (and its dependencies beside it or in the system folder).

#include <windows.h>

#include "base/shared_library.h"
#include "base/wide_win.h"

namespace cvb {

struct SharedLibrary::Handle {
  explicit Handle(HMODULE h) : raw(h) {}
  // The library itself stays mapped: the module is pinned when it loads.
  ~Handle() { (void)FreeLibrary(raw); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HMODULE raw;
};

SharedLibrary::SharedLibrary(std::unique_ptr<Handle> handle, std::string file, std::string what)
    : handle_(std::move(handle)), file_(std::move(file)), what_(std::move(what)) {}

SharedLibrary::~SharedLibrary() = default;

std::unique_ptr<SharedLibrary> SharedLibrary::Load(const std::string& file,
                                                   const std::string& what) {
  const bool full = IsFullPath(file);
  if (!full && file.find_first_of("\\/") != std::string::npos) {
    throw std::runtime_error("Cannot load the " + what + " " + file +
                             ": a library is named by a bare file name or a full path");
  }
  const DWORD search = full ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32
                            : LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
  // No "insert the disk" dialog for a path on an empty drive.
  DWORD old_mode = 0;
  const BOOL mode_set = SetThreadErrorMode(SEM_FAILCRITICALERRORS, &old_mode);
  HMODULE raw = LoadLibraryExW(Widen(file).c_str(), nullptr, search);
  const DWORD error = GetLastError();
  if (mode_set) (void)SetThreadErrorMode(old_mode, nullptr);
  if (raw == nullptr) {
    throw std::runtime_error("Cannot load the " + what + " " + file + ": " +
                             WindowsErrorText(error));
  }
  // Pin the module, as RTLD_NODELETE does on Linux: freeing the handle below
  // never unmaps a library whose threads may still run.
  HMODULE pinned = nullptr;
  (void)GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(raw), &pinned);
  return std::unique_ptr<SharedLibrary>(
      new SharedLibrary(std::make_unique<Handle>(raw), file, what));
}

bool SharedLibrary::IsFullPath(const std::string& file) {
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (file.size() >= 3 && letter(file[0]) && file[1] == ':' && separator(file[2])) return true;
  return file.size() >= 3 && separator(file[0]) && separator(file[1]) && !separator(file[2]);
}

void (*SharedLibrary::Symbol(const char* name) const)() {
  FARPROC symbol = GetProcAddress(handle_->raw, name);
  if (symbol == nullptr) {
    throw std::runtime_error("The " + what_ + " " + file_ + " lacks the function " + name);
  }
  return reinterpret_cast<void (*)()>(symbol);
}

}  // namespace cvb
