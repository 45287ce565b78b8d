#include <windows.h>

#include <stdexcept>

#include "base/owner_win.h"
#include "base/wide_win.h"
#include "config/known_folders.h"

namespace cvb {

namespace {

struct FolderKey {
  HKEY root;
  const wchar_t* path;
  const wchar_t* value;
};

constexpr const wchar_t* kShellFolders =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr const wchar_t* kCurrentVersion = L"Software\\Microsoft\\Windows\\CurrentVersion";

FolderKey KeyOf(TWF_Folders folder) {
  switch (folder) {
    case TWF_Folders::WF_DeskTop:
      return {HKEY_CURRENT_USER, kShellFolders, L"DeskTop"};
    case TWF_Folders::WF_Favorites:
      return {HKEY_CURRENT_USER, kShellFolders, L"Favorites"};
    case TWF_Folders::WF_Personal:
      return {HKEY_CURRENT_USER, kShellFolders, L"Personal"};
    case TWF_Folders::WF_ProgramFilesDir:
      return {HKEY_LOCAL_MACHINE, kCurrentVersion, L"ProgramFilesDir"};
    case TWF_Folders::WF_CommonFilesDir:
      return {HKEY_LOCAL_MACHINE, kCurrentVersion, L"CommonFilesDir"};
    case TWF_Folders::WF_WallPaperDir:
      return {HKEY_LOCAL_MACHINE, kCurrentVersion, L"WallPaperDir"};
    case TWF_Folders::WF_ConfigPath:
      return {HKEY_LOCAL_MACHINE, kCurrentVersion, L"ConfigPath"};
    case TWF_Folders::WF_SystemRoot:
      return {HKEY_LOCAL_MACHINE, kCurrentVersion, L"SystemRoot"};
    case TWF_Folders::WF_ProgramFilesPath:
      break;
  }
  return {HKEY_LOCAL_MACHINE, kCurrentVersion, L"ProgramFilesPath"};
}

// Reads with KEY_READ (the program only reads; full access is refused to an
// administrator without elevation) from the 32-bit view, so the 64-bit build
// finds the same Program Files folder as the shipped 32-bit program.
class RegistryKnownFolders : public KnownFolders {
 public:
  std::string Get(TWF_Folders folder) override {
    const FolderKey k = KeyOf(folder);
    UniqueKey key;
    if (RegOpenKeyExW(k.root, k.path, 0, KEY_READ | KEY_WOW64_32KEY, key.put()) != ERROR_SUCCESS) {
      return {};
    }
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key.get(), k.value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        size == 0) {
      return {};
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
      throw std::runtime_error("Invalid data type for '" + Narrow(k.value) + "'");
    }
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key.get(), k.value, nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                         &got) != ERROR_SUCCESS) {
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
