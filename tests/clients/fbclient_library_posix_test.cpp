#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "harness/temp_dir.h"

#include "base/system_library.h"
#include "clients/backup_task_question.h"
#include "clients/client_libraries.h"
#include "clients/fb_connection.h"
#include "clients/fbclient_library.h"

namespace cvb {
namespace {

struct LibraryCase {
  const char* name;
  const char* library;
  const char* message;  // the failure's message starts with this
};

class FbClientLibrary : public testing::TestWithParam<LibraryCase> {};

// A client library that is missing or incomplete is an ordinary failure of
// the probe, with a message that names the library; nothing else breaks.
TEST_P(FbClientLibrary, MissingOrIncompleteIsAFailureNamingTheLibrary) {
  auto client = MakeFirebirdClient({GetParam().library});
  FbConnection connection;
  SetBackupConnectionParams(connection, "127.0.0.1/3050:/x.fdb", "SYSDBA", "abcdefghi");
  for (int attempt = 0; attempt < 2; ++attempt) {  // tried again on the next probe
    const BackupTaskAnswer answer = AskBackupTask(client.get(), connection);
    EXPECT_FALSE(answer.in_progress);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->rfind(GetParam().message, 0), 0u) << *answer.error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FbClientLibrary,
    testing::Values(LibraryCase{"Missing", "libfbclient-not-installed.so.2",
                                "Cannot load the Firebird client library "
                                "libfbclient-not-installed.so.2: "},
                    LibraryCase{"LacksTheFunctions", "libc.so.6",
                                "The Firebird client library libc.so.6 lacks the function "
                                "isc_attach_database"}),
    [](const testing::TestParamInfo<LibraryCase>& info) { return info.param.name; });

// A library named by its path is loaded only from a file and folders that
// nobody but root (or the service's account) can write, checked at every
// question: a file planted after a failed load, in a folder that others can
// write, is refused with the reason in the question's failure.
TEST(FbClientLibraryLoad, ALibraryOthersCouldHavePlantedIsRefusedAtEveryQuestion) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root's own folders";
  test::TempDir dir("cvb-fblib");
  const std::string folder = dir.Path("lib");
  std::filesystem::create_directory(folder);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  const std::string library = folder + "/libfbclient.so.2";
  auto client = MakeFirebirdClient({library});
  FbConnection connection;
  SetBackupConnectionParams(connection, "127.0.0.1/1:/x.fdb", "SYSDBA", "abcdefghi");
  const auto ask = [&] { return AskBackupTask(client.get(), connection).error.value_or(""); };
  EXPECT_EQ(ask().rfind("Cannot load the Firebird client library " + library + ": ", 0), 0u);
  // Planted after the failed question.
  std::filesystem::copy_file("/usr/lib/x86_64-linux-gnu/libfbclient.so.2", library);
  const std::string refused = ask();
  EXPECT_EQ(refused.rfind("Cannot load the Firebird client library " + library + ": refused, \"" +
                              library + "\" cannot be trusted: the folder \"" + folder +
                              "\" can be written by group or others (mode 0777)",
                          0),
            0u)
      << refused;
  // An administrator makes the folder their own: the next question loads it.
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  EXPECT_EQ(ask().find("Cannot load"), std::string::npos) << ask();
}

TEST(FbClientLibraryLoad, TheSystemLibraryHasEveryFunction) {
  const FbClientApi& api = LoadFbClient(FirebirdClientLibraries({}), LoadSystemLibrary);
  EXPECT_NE(api.isc_attach_database, nullptr);
  EXPECT_NE(api.fb_interpret, nullptr);
  EXPECT_EQ(&LoadFbClient(FirebirdClientLibraries({}), LoadSystemLibrary), &api);  // loaded once
}

}  // namespace
}  // namespace cvb
