#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "supervision/backup_probe.h"
#include "supervision/client_libraries.h"
#include "supervision/fb_connection.h"
#include "supervision/fbclient_library.h"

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

TEST(FbClientLibraryLoad, TheSystemLibraryHasEveryFunction) {
  const FbClientApi& api = LoadFbClient(FirebirdClientLibraries({}));
  EXPECT_NE(api.isc_attach_database, nullptr);
  EXPECT_NE(api.fb_interpret, nullptr);
  EXPECT_EQ(&LoadFbClient(FirebirdClientLibraries({})), &api);  // loaded once
}

}  // namespace
}  // namespace cvb
