// The program-files folder from the registry: the 32-bit view, read access.  A win64
// Wine prefix has no 32-bit values of its own, so each test writes what it
// expects and removes it again.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>

#include "base/owner_win.h"
#include "config/known_folders.h"

namespace cvb {
namespace {

constexpr const wchar_t* kCurrentVersion = L"Software\\Microsoft\\Windows\\CurrentVersion";

// Values of HKLM\...\CurrentVersion in the 32-bit view, restored afterwards.
class Registry32 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kCurrentVersion, 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, key_.put(), nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    for (const std::wstring& name : written_) RegDeleteValueW(key_.get(), name.c_str());
  }
  void Set(const std::wstring& name, DWORD type, const void* data, DWORD size) {
    Remove(name);
    written_.push_back(name);
    ASSERT_EQ(
        RegSetValueExW(key_.get(), name.c_str(), 0, type, static_cast<const BYTE*>(data), size),
        ERROR_SUCCESS);
  }
  void SetText(const std::wstring& name, const std::wstring& text, DWORD type = REG_SZ) {
    Set(name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  void Remove(const std::wstring& name) {
    // Saved values of the prefix are put back by the test that changes them.
    RegDeleteValueW(key_.get(), name.c_str());
  }
  UniqueKey key_;
  std::vector<std::wstring> written_;
  std::unique_ptr<KnownFolders> folders_ = MakeSystemKnownFolders();
};

TEST_F(Registry32, ProgramFilesDirComesFromThe32BitView) {
  SetText(L"ProgramFilesDir", L"C:\\Program Files (x86)");
  EXPECT_EQ(folders_->ProgramFilesDir(), "C:\\Program Files (x86)");
}

TEST_F(Registry32, ValueAsStored) {
  const wchar_t two[] = L"C:\\Um\0C:\\Dois";
  const struct {
    const char* what;
    std::function<void()> write;
    const char* folder;
  } cases[] = {
      {"left unexpanded",
       [&] { SetText(L"ProgramFilesDir", L"%SystemDrive%\\Programas", REG_EXPAND_SZ); },
       "%SystemDrive%\\Programas"},
      {"up to the first NUL", [&] { Set(L"ProgramFilesDir", REG_SZ, two, sizeof two); }, "C:\\Um"},
      {"size zero", [&] { Set(L"ProgramFilesDir", REG_SZ, L"", 0); }, ""},
      {"not ASCII", [&] { SetText(L"ProgramFilesDir", L"C:\\Aplicações"); }, "C:\\Aplicações"},
      {"missing", [&] { Remove(L"ProgramFilesDir"); }, ""},
  };
  for (const auto& c : cases) {
    c.write();
    EXPECT_EQ(folders_->ProgramFilesDir(), c.folder) << c.what;
  }
}

TEST_F(Registry32, AValueThatIsNotTextRaisesNamingIt) {
  const DWORD number = 7;
  Set(L"ProgramFilesDir", REG_DWORD, &number, sizeof number);
  try {
    folders_->ProgramFilesDir();
    FAIL() << "no failure raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid data type for 'ProgramFilesDir'");
  }
}

}  // namespace
}  // namespace cvb
