#include <windows.h>

#include <stdexcept>

#include "base/owner_win.h"
#include "base/wide_win.h"
#include "config/known_folders.h"

namespace cvb {

namespace {

constexpr const wchar_t* kCurrentVersion = L"Software\\Microsoft\\Windows\\CurrentVersion";
constexpr const wchar_t* kProgramFilesDir = L"ProgramFilesDir";

// Reads with KEY_READ (the program only reads; full access is refused to an
// administrator without elevation) from the 32-bit view, so the 64-bit build
// finds the same Program Files folder as the shipped 32-bit program.
class RegistryKnownFolders : public KnownFolders {
 public:
  std::string ProgramFilesDir() override {
    UniqueKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCurrentVersion, 0, KEY_READ | KEY_WOW64_32KEY,
                      key.put()) != ERROR_SUCCESS) {
      return {};
    }
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key.get(), kProgramFilesDir, nullptr, &type, nullptr, &size) !=
            ERROR_SUCCESS ||
        size == 0) {
      return {};
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
      throw std::runtime_error("Invalid data type for '" + Narrow(kProgramFilesDir) + "'");
    }
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key.get(), kProgramFilesDir, nullptr, &type,
                         reinterpret_cast<BYTE*>(text.data()), &got) != ERROR_SUCCESS) {
      return {};
    }
    text.resize(got / sizeof(wchar_t));
    const auto nul = text.find(L'\0');  // up to the first NUL character
    if (nul != std::wstring::npos) text.resize(nul);
    return Narrow(text);
  }
};

}  // namespace

std::unique_ptr<KnownFolders> MakeSystemKnownFolders() {
  return std::make_unique<RegistryKnownFolders>();
}

}  // namespace cvb
