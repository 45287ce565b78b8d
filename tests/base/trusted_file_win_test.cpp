// Who may change a file or folder on Windows.  Wine keeps of a real file's
// security only what maps onto Unix mode bits (its owner, SYSTEM, Everyone),
// so the decision is tested on security descriptors built in memory for each
// account and right, and on real files and folders for what Wine can show:
// a file of this account, one that Everyone can write, a folder that
// Everyone can write, what is not a regular file, names in any language.
#include "base/trusted_file.h"

#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "base/owner_win.h"
#include "base/trusted_file_win.h"
#include "base/wide_win.h"
#include "win/win_fixture.h"

namespace cvb {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPath = "C:\\Program Files (x86)\\Corvane\\Serviço\\fbclient.dll";
constexpr const char* kTrustedInstaller =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr const char* kSomeone = "S-1-5-21-1-2-3-1001";

std::string ReasonOf(const std::string& sddl, PSID self = nullptr) {
  const LocalMemory<void> sd = test::SecurityDescriptor(Widen(sddl).c_str());
  if (!sd) {
    ADD_FAILURE() << "bad SDDL " << sddl << ": " << GetLastError();
    return "(no descriptor)";
  }
  return UntrustedSecurityReason(sd.get(), self, kPath);
}

// Every right that changes the content, the folder's entries, the
// permissions or the owner, alone and in the usual combinations.
const std::vector<std::string> kChangingRights = {"0x2" /* write data, add file */,
                                                  "0x4" /* append data, add subfolder */,
                                                  "0x40" /* delete child */,
                                                  "0x40000" /* write DAC */,
                                                  "0x80000" /* write owner */,
                                                  "0x40000000" /* generic write */,
                                                  "0x10000000" /* generic all */,
                                                  "FA",
                                                  "FW",
                                                  "0x1301bf" /* modify */};
// Rights that read, run or look, and change nothing.
const std::vector<std::string> kOtherRights = {
    "0x1",       "0x20", "0x80", "FR", "FX", "0x20000", "0x1200a9" /* RX */,
    "0x80000000" /* generic read */};

const std::vector<std::string> kOthers = {"WD", "BU", "AU", "IU", "AN", "NS", "LS", kSomeone};
const std::vector<std::string> kTrusted = {"SY", "BA", kTrustedInstaller};

std::string Base() { return "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)"; }

TEST(UntrustedSecurity, EveryChangingRightOfAnyOtherAccountIsRefusedWithTheMend) {
  for (const std::string& who : kOthers) {
    for (const std::string& right : kChangingRights) {
      const std::string reason = ReasonOf(Base() + "(A;;" + right + ";;;" + who + ")");
      EXPECT_NE(reason.find("can be written, or its permissions changed, by"), std::string::npos)
          << who << " " << right << ": " << reason;
      EXPECT_NE(reason.find("icacls \"" + std::string(kPath) + "\" /inheritance:d && icacls \"" +
                            kPath + "\" /remove:g *S-"),
                std::string::npos)
          << who << " " << right << ": " << reason;
    }
  }
}

TEST(UntrustedSecurity, TheRefusalNamesTheAccountAndItsSid) {
  EXPECT_EQ(ReasonOf(Base() + "(A;;0x2;;;WD)"),
            "\"" + std::string(kPath) +
                "\" can be written, or its permissions changed, by Everyone (S-1-1-0); only "
                "SYSTEM, Administrators and TrustedInstaller may change it. Mend it as an "
                "administrator: icacls \"" +
                kPath + "\" /inheritance:d && icacls \"" + kPath + "\" /remove:g *S-1-1-0");
  const std::string two = ReasonOf(Base() + "(A;;0x2;;;BU)(A;;0x4;;;BU)(A;;GW;;;AU)");
  EXPECT_NE(two.find("by Users (S-1-5-32-545) and Authenticated Users (S-1-5-11);"),
            std::string::npos)
      << two;
  EXPECT_NE(two.find("/remove:g *S-1-5-32-545 *S-1-5-11"), std::string::npos) << two;
}

TEST(UntrustedSecurity, SystemAdministratorsAndTrustedInstallerMayHoldEveryRight) {
  for (const std::string& owner : kTrusted) {
    for (const std::string& who : kTrusted) {
      for (const std::string& right : kChangingRights) {
        EXPECT_EQ(ReasonOf("O:" + owner + "D:P(A;;" + right + ";;;" + who + ")"), "")
            << owner << " " << who << " " << right;
      }
    }
  }
}

TEST(UntrustedSecurity, ReadingAndRunningChangeNothing) {
  for (const std::string& who : kOthers) {
    for (const std::string& right : kOtherRights) {
      EXPECT_EQ(ReasonOf(Base() + "(A;;" + right + ";;;" + who + ")"), "") << who << " " << right;
    }
  }
}

TEST(UntrustedSecurity, EntriesForChildrenAndPlaceholdersDoNotCount) {
  EXPECT_EQ(ReasonOf(Base() + "(A;OICIIO;FA;;;WD)(A;CIIO;0x6;;;BU)"), "");
  EXPECT_EQ(ReasonOf(Base() + "(A;OICIIO;FA;;;CO)(A;;FA;;;CO)(A;;FA;;;CG)(A;;FA;;;OW)"), "");
  // Inherited entries are the object's own.
  EXPECT_NE(ReasonOf(Base() + "(A;ID;0x2;;;AU)"), "");
}

TEST(UntrustedSecurity, AnOwnerOtherThanTheAdministratorsIsRefusedWithTakeown) {
  const std::string reason = ReasonOf(std::string("O:") + kSomeone + "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
  EXPECT_NE(reason.find("\" is owned by "), std::string::npos) << reason;
  EXPECT_NE(reason.find(std::string("(") + kSomeone + ")"), std::string::npos) << reason;
  EXPECT_NE(reason.find("takeown /F \"" + std::string(kPath) + "\" /A"), std::string::npos)
      << reason;
  for (const char* owner : {"WD", "BU", "AU"}) {
    EXPECT_NE(ReasonOf(std::string("O:") + owner + "D:P(A;;FA;;;SY)"), "") << owner;
  }
  // Both at once: one command mends both.
  const std::string both = ReasonOf("O:BUD:P(A;;FA;;;SY)(A;;0x2;;;BU)");
  EXPECT_NE(both.find("is owned by Users (S-1-5-32-545) and can be written"), std::string::npos)
      << both;
  EXPECT_NE(both.find("takeown /F \"" + std::string(kPath) + "\" /A && icacls"), std::string::npos)
      << both;
}

TEST(UntrustedSecurity, NoDaclLetsEveryoneIn) {
  // Built by hand: Wine's SDDL reader has no NO_ACCESS_CONTROL.
  SECURITY_DESCRIPTOR sd{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  LocalMemory<void> administrators;
  ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-32-544", administrators.put()));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&sd, administrators.get(), FALSE));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
  const std::string reason = UntrustedSecurityReason(&sd, nullptr, kPath);
  EXPECT_NE(reason.find("has no DACL"), std::string::npos) << reason;
  EXPECT_NE(reason.find("/grant:r *S-1-5-18:F *S-1-5-32-544:F"), std::string::npos) << reason;
  // An empty DACL lets nobody in.
  EXPECT_EQ(ReasonOf("O:BAD:P"), "");
}

TEST(UntrustedSecurity, DenyEntriesAreNotReliedOn) {
  EXPECT_NE(ReasonOf(Base() + "(D;;FA;;;WD)(A;;0x2;;;WD)"), "");
  EXPECT_EQ(ReasonOf(Base() + "(D;;FA;;;WD)"), "");
}

TEST(UntrustedSecurity, TheAccountTheProgramRunsAsIsTrusted) {
  LocalMemory<void> self;
  ASSERT_TRUE(ConvertStringSidToSidW(Widen(kSomeone).c_str(), self.put()));
  const std::string sddl = std::string("O:") + kSomeone + "D:P(A;;FA;;;" + kSomeone + ")";
  EXPECT_EQ(ReasonOf(sddl, self.get()), "");
  EXPECT_NE(ReasonOf(sddl, nullptr), "");
}

// Real files and folders, as far as Wine keeps their security.
class TrustedFile : public ::testing::Test {
 protected:
  static void Secure(const fs::path& path, const wchar_t* sddl) {
    EXPECT_TRUE(test::SetDacl(path, sddl)) << GetLastError();
  }
  // Names in any language: ç, ã, é and Ω, which code page 1252 lacks.
  test::TempDir dir_;
  fs::path folder_ = dir_.path() / L"Servi\u00e7o Atualiza\u00e7\u00e3o Reposit\u00f3rio \u03a9";
  fs::path file_ = folder_ / L"fbclient \u00e9.dll";
  void SetUp() override {
    fs::create_directories(folder_);
    test::WriteAll(file_, "MZ");
    Secure(folder_, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;WD)");
    Secure(file_, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;WD)");
  }
  std::string File() const { return Narrow(file_.wstring()); }
  std::string Folder() const { return Narrow(folder_.wstring()); }
};

TEST_F(TrustedFile, AFileAndFolderOnlyAdministratorsCanChangeAreTrusted) {
  EXPECT_EQ(UntrustedFileReason(File()), "");
  EXPECT_EQ(UntrustedFolderReason(Folder()), "");
}

TEST_F(TrustedFile, AFileEveryoneCanWriteIsRefused) {
  Secure(file_, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;WD)");
  const std::string reason = UntrustedFileReason(File());
  EXPECT_EQ(reason.rfind("\"" + File() + "\" can be written", 0), 0u) << reason;
  EXPECT_NE(reason.find("Everyone (S-1-1-0)"), std::string::npos) << reason;
}

TEST_F(TrustedFile, AFolderEveryoneCanWriteRefusesTheFilesInIt) {
  Secure(folder_, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;FA;;;WD)");
  const std::string reason = UntrustedFileReason(File());
  EXPECT_EQ(reason.rfind("\"" + Folder() + "\" can be written", 0), 0u) << reason;
  EXPECT_NE(reason.find("icacls \"" + Folder() + "\" /inheritance:d"), std::string::npos) << reason;
  EXPECT_NE(UntrustedFolderReason(Folder()), "");
}

TEST_F(TrustedFile, WhatIsNotARegularFileIsRefused) {
  EXPECT_EQ(UntrustedFileReason(Folder()), "\"" + Folder() + "\" is a folder, not a regular file");
  const std::string missing = UntrustedFileReason(Folder() + "\\nada.dll");
  EXPECT_EQ(missing.rfind("\"" + Folder() + "\\nada.dll\" cannot be examined: ", 0), 0u) << missing;
}

}  // namespace
}  // namespace cvb
