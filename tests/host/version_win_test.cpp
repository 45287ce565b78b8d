// The file properties of CvBackup_upt.exe (its version resource), read as
// Explorer reads them, and what /version prints under Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/version.h"
#include "base/wide_win.h"
#include "host/version_text.h"
#include "win/win_fixture.h"

namespace cvb {
namespace {

// Reads the version resource out of the built executable and compares it with the version and
// platform strings the test is built with, then runs that executable with /VERSION and compares
// its output with the same strings. SetUp loads the resource into data_ before the test body, and
// the later queries return pointers into that buffer, so it must not be resized while they are in
// use.
class VersionResource : public ::testing::Test {
 protected:
  void SetUp() override {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(exe_.c_str(), &ignored);
    // Zero means failure; a fatal failure here keeps the test body from running on an empty
    // buffer.
    ASSERT_NE(size, 0u) << GetLastError();
    data_.resize(size);
    ASSERT_TRUE(GetFileVersionInfoW(exe_.c_str(), 0, size, data_.data())) << GetLastError();
  }

  // A value of the string table of the resource's one language and code page.
  std::string Value(const std::wstring& name) {
    struct Translation {
      WORD language;
      WORD code_page;
    };
    Translation* translation = nullptr;
    UINT length = 0;
    // The length is in bytes, and only the first language and code page pair is used. The
    // bracketed texts returned on failure make a mismatch readable.
    if (!VerQueryValueW(data_.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translation), &length) ||
        length < sizeof(Translation)) {
      return "(no translation)";
    }
    wchar_t block[64];
    // Both numbers go in as four hex digits: language 0x0416 with code page 1200 gives
    // \StringFileInfo\041604b0\.
    swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", translation->language,
             translation->code_page);
    wchar_t* text = nullptr;
    if (!VerQueryValueW(data_.data(), (block + name).c_str(), reinterpret_cast<void**>(&text),
                        &length) ||
        length == 0) {
      return "(missing)";
    }
    return Narrow(text);
  }

  std::wstring exe_ = Widen(test::ProgramDir() + CVB_EXE_NAME);
  std::vector<BYTE> data_;
};

TEST_F(VersionResource, CarriesTheVersionAndTheProductsIdentity) {
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(data_.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // The numbers of the version text, e.g. 1.0.0 of "1.0.0+g08b0842abc".
  const std::string version(ProductVersion());
  // Each half packs two 16-bit numbers: 1.2.3 is stored as 0x00010002 and 0x00030000, which leaves
  // the last low word zero.
  const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwFileVersionLS));
  // Without a '+' find gives npos, and substr then keeps the whole text.
  EXPECT_EQ(version.substr(0, version.find('+')), numbers);
  EXPECT_EQ(LOWORD(fixed->dwFileVersionLS), 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  EXPECT_EQ(Value(L"FileVersion"), version);
  EXPECT_EQ(Value(L"ProductVersion"), version);
  EXPECT_EQ(Value(L"ProductName"), "CvBackup_upt");
  EXPECT_EQ(Value(L"CompanyName"), "Corvane Sistemas");
  // The escapes are the UTF-8 bytes of ç, to match what Narrow returns.
  EXPECT_EQ(Value(L"FileDescription"),
            "Atualizador do Servi\xC3\xA7o de Backup da Corvane Sistemas - CvBackup");
  EXPECT_EQ(Value(L"OriginalFilename"), "CvBackup_upt.exe");
  EXPECT_EQ(Value(L"Comments"), std::string(ProductPlatform()));
  for (const wchar_t* name : {L"FileVersion", L"ProductVersion", L"ProductName", L"CompanyName",
                              L"FileDescription", L"OriginalFilename", L"Comments"}) {
    std::printf("%ls: %s\n", name, Value(name).c_str());
  }
}

// /version with its output redirected: one line on stdout, status 0, and
// neither settings nor configuration read (a settings file that is not
// there is no failure).
TEST(VersionSwitch, PrintsTheVersionAndThePlatform) {
  test::TempDir dir;
  const std::wstring exe = Widen(test::ProgramDir() + CVB_EXE_NAME);
  // The variable names a file in a fresh temporary folder that was never created, so an attempt to
  // load it would show.
  const test::RunResult run = test::Run(L"\"" + exe + L"\" /VERSION", L"CVBACKUP_UPT_SETTINGS",
                                        (dir.path() / "missing.conf").wstring());
  EXPECT_EQ(run.exit_code, 0u) << run.err;
  // The captured output keeps the Windows line ending.
  EXPECT_EQ(run.out, VersionText() + "\r\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(VersionText(), "CvBackup_upt " + std::string(ProductVersion()) + " (" +
                               std::string(ProductPlatform()) + ")");
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::string(ProductPlatform()).rfind("windows-", 0), 0u) << ProductPlatform();
}

}  // namespace
}  // namespace cvb
