// Whether a file may choose what the service runs or reads: a table of
// folders and files, their owners and modes, links and sticky folders.

#include "base/trusted_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/trusted_path_posix.h"
#include "harness/child_process.h"
#include "harness/temp_dir.h"

namespace cvb {
namespace {

namespace fs = std::filesystem;
using test::WriteAll;

using test::kNobody;

// One row of the table: `make` runs inside the test, once the folder exists, and hands back the
// path to judge, which for the link cases is the link and not its target.
struct TrustCase {
  const char* name;
  // Makes what the case needs below `top` (a root-owned 0755 folder) and
  // returns the path to judge.
  std::function<std::string(const std::string& top)> make;
  // A part of the reason; empty: trusted.
  const char* reason;
  // The expected PathTrust::missing.
  bool missing = false;
};

// Missing parent folders are made on the way, while existing ones keep their owner and mode, so a
// case calls Folder first for each folder that matters. `owner` serves as the group id too.
std::string File(const std::string& path, mode_t mode = 0644, uid_t owner = 0) {
  fs::create_directories(fs::path(path).parent_path());
  WriteAll(path, "x");
  EXPECT_EQ(chmod(path.c_str(), mode), 0);
  EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
  return path;
}

// The mode is set by chmod after the folder is made, because the umask would take bits away from
// it: 0777 would commonly become 0755.
std::string Folder(const std::string& path, mode_t mode, uid_t owner = 0) {
  fs::create_directories(path);
  EXPECT_EQ(chmod(path.c_str(), mode), 0);
  EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
  return path;
}

// Folder names in the reasons are written as if the test folder were the root; Judges puts the
// real prefix in.
const TrustCase kCases[] = {
    {"RootsFileInRootsFolders", [](const std::string& t) { return File(t + "/a/lib.so"); }, ""},
    {"FileOfAnotherUser", [](const std::string& t) { return File(t + "/a/lib.so", 0644, kNobody); },
     "belongs to uid 65534, neither root nor the service's account: chown root"},
    {"FileWritableByGroup", [](const std::string& t) { return File(t + "/a/lib.so", 0664); },
     "can be written by group or others (mode 0664): chmod go-w"},
    {"FolderTwoLevelsUpOfAnotherUser",
     [](const std::string& t) {
       // Only the upper folder is at fault; /u/v and the file are root's, so a check that stopped
       // at the file's own folder would miss it.
       Folder(t + "/u", 0755, kNobody);
       Folder(t + "/u/v", 0755);
       return File(t + "/u/v/lib.so");
     },
     "the folder \"/u\" belongs to uid 65534"},
    {"FolderTwoLevelsUpWritableByOthers",
     [](const std::string& t) {
       Folder(t + "/w", 0777);
       Folder(t + "/w/v", 0755);
       return File(t + "/w/v/lib.so");
     },
     "the folder \"/w\" can be written by group or others (mode 0777)"},
    {"RootsFileInAStickyFolder",
     [](const std::string& t) {
       // In a sticky folder only root, the folder's owner or an entry's owner may rename or delete
       // the entry, so mode 01777 does not let others replace root's file.
       Folder(t + "/tmp", 01777);
       return File(t + "/tmp/lib.so");
     },
     ""},
    {"AnotherUsersFileInAStickyFolder",
     [](const std::string& t) {
       Folder(t + "/tmp", 01777);
       return File(t + "/tmp/lib.so", 0644, kNobody);
     },
     "belongs to uid 65534 in"},
    {"AnotherUsersFolderInAStickyFolder",
     [](const std::string& t) {
       Folder(t + "/tmp", 01777);
       Folder(t + "/tmp/d", 0755, kNobody);
       return File(t + "/tmp/d/lib.so");
     },
     "\"/tmp/d\" belongs to uid 65534 in"},
    {"StickyFolderOfAnotherUser",
     [](const std::string& t) {
       // The sticky bit does not hold back the folder's own owner, who could still replace root's
       // file.
       Folder(t + "/tmp", 01777, kNobody);
       return File(t + "/tmp/lib.so");
     },
     "belongs to uid 65534, neither root"},
    {"LinkToATrustedFile",
     [](const std::string& t) {
       // The link's target is relative, so it has to be resolved against /a, the folder of the
       // link.
       File(t + "/a/lib.so.2.5");
       fs::create_symlink("lib.so.2.5", t + "/a/lib.so.2");
       return t + "/a/lib.so.2";
     },
     ""},
    {"LinkIntoAFolderOthersCanWrite",
     [](const std::string& t) {
       // The link lies in a folder of root's; the refusal must come from the folder of its target.
       Folder(t + "/w", 0777);
       File(t + "/w/lib.so");
       fs::create_directories(t + "/a");
       fs::create_symlink(t + "/w/lib.so", t + "/a/lib.so");
       return t + "/a/lib.so";
     },
     "the folder \"/w\" can be written"},
    {"LinkedFolderOnTheWay",
     [](const std::string& t) {
       File(t + "/real/lib.so");
       fs::create_directory_symlink("real", t + "/lib");
       return t + "/lib/lib.so";
     },
     ""},
    {"LinkToAFolder",
     [](const std::string& t) {
       Folder(t + "/a", 0755);
       fs::create_directory_symlink(t + "/a", t + "/lib.so");
       return t + "/lib.so";
     },
     "is a folder, not a file"},
    {"Fifo",
     [](const std::string& t) {
       // Owner and mode would pass here, so that the kind of file alone decides.
       EXPECT_EQ(mkfifo((t + "/fifo").c_str(), 0600), 0);
       return t + "/fifo";
     },
     "is not a regular file"},
    {"Missing", [](const std::string& t) { return t + "/none/lib.so"; }, "No such file", true},
    {"MissingBelowAnotherUsersFolder",
     [](const std::string& t) {
       // The file does not exist, yet the folder's owner is the reason given and `missing` stays
       // false: whoever owns /u could create the file later.
       Folder(t + "/u", 0755, kNobody);
       return t + "/u/lib.so";
     },
     "belongs to uid 65534", false},
};

class TrustedFile : public testing::TestWithParam<TrustCase> {};

// Each case is judged through both UntrustedFileReason and CheckTrustedPath, which must give the
// same reason. Without root the chown calls would fail, so the test is skipped then.
TEST_P(TrustedFile, Judges) {
  test::TempDir dir("cvb-trust");
  const std::string top = dir.path().string();
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give files to another user";
  ASSERT_EQ(chmod(top.c_str(), 0755), 0);
  // The folders above the test folder count in the judgement as well. A plain root-owned file is
  // tried first, since a refusal caused by them would spoil every case.
  const std::string probe = UntrustedFileReason(File(top + "/probe"));
  if (!probe.empty()) GTEST_SKIP() << "the test folder itself is not trusted: " << probe;
  const std::string path = GetParam().make(top);
  const PathTrust trust = CheckTrustedPath(path);
  EXPECT_EQ(UntrustedFileReason(path), trust.reason);
  const std::string expected = GetParam().reason;
  if (expected.empty()) {
    EXPECT_EQ(trust.reason, "");
  } else {
    // Folder names in the table are below the test folder.
    std::string part = expected;
    // The opening quote alone is replaced, by a quote and the test folder's path: with /x as the
    // test folder, "/u" becomes "/x/u". Reasons without a folder name stay as they are.
    for (const char* folder : {"\"/u\"", "\"/w\"", "\"/tmp/d\""}) {
      const auto at = part.find(folder);
      if (at != std::string::npos) part.replace(at, 1, "\"" + top);
    }
    EXPECT_NE(trust.reason.find(part), std::string::npos) << trust.reason;
    // rfind from position 0 tests for a prefix: the message starts with the path as it was asked
    // for, even when a link leads elsewhere.
    EXPECT_EQ(trust.reason.rfind("\"" + path + "\" cannot be trusted: ", 0), 0u) << trust.reason;
  }
  EXPECT_EQ(trust.missing, GetParam().missing) << trust.reason;
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustedFile, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cvb
