// The Firebird client's functions, loaded through the loader it is handed:
// the core loads nothing itself.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/shared_library.h"
#include "clients/fbclient_library.h"

namespace cvb {
namespace {

// Stands in for every client function: the tests only compare the loaded pointers with null and
// never call one, so its signature need not match.
void AnyFunction() {}

// A library whose functions are all there, except `missing`.
std::unique_ptr<SharedLibrary> FakeLibrary(const std::string& file, const std::string& what,
                                           const std::string& missing) {
  // The lookup keeps its own copy of `missing`, since the library outlives this call and a
  // reference could dangle.
  return std::make_unique<SharedLibrary>(file, what,
                                         [missing](const char* name) -> SharedLibrary::Address {
                                           return name == missing ? nullptr : &AnyFunction;
                                         });
}

TEST(LibraryLoader, TheFunctionsComeFromTheLibraryTheLoaderGives) {
  // Each run of the loader adds one entry, so the size shows whether a later call reached it.
  std::vector<std::string> asked;
  const LibraryLoader load = [&asked](const std::string& file, const std::string& what) {
    asked.push_back(file + " as " + what);
    return FakeLibrary(file, what, "");
  };
  // A loaded library is remembered by its file name, so each test uses names of its own; a shared
  // name could return another test's functions.
  const FbClientApi& api = LoadFbClient({"fake-fbclient-all.so"}, load);
  EXPECT_EQ(asked, std::vector<std::string>{"fake-fbclient-all.so as Firebird client library"});
  EXPECT_NE(api.isc_attach_database, nullptr);
  EXPECT_NE(api.fb_cancel_operation, nullptr);
  // Loaded once: the next call finds it without the loader.
  EXPECT_EQ(&LoadFbClient({"fake-fbclient-all.so"}, load), &api);
  EXPECT_EQ(asked.size(), 1u);
}

TEST(LibraryLoader, EachLibraryTriedIsNamedWithWhyItCouldNotBeUsed) {
  const LibraryLoader load = [](const std::string& file,
                                const std::string& what) -> std::unique_ptr<SharedLibrary> {
    // The first candidate fails in the loader itself, the second loads but lacks a required
    // function; both must lead on to the final error.
    if (file == "fake-absent.so") throw std::runtime_error("Cannot load the " + what + " " + file);
    return FakeLibrary(file, what, "isc_dsql_fetch");
  };
  try {
    (void)LoadFbClient({"fake-absent.so", "fake-fbclient-old.so"}, load);
    FAIL() << "no library could be used";
  } catch (const std::runtime_error& e) {
    // The reasons stand in the order tried, joined by "; ", with the loader's own message
    // unchanged.
    EXPECT_EQ(std::string(e.what()),
              "Cannot load the Firebird client library fake-absent.so; The Firebird client "
              "library fake-fbclient-old.so lacks the function isc_dsql_fetch");
  }
}

TEST(LibraryLoader, AnOlderClientWithoutTheCancelFunctionStillLoads) {
  const LibraryLoader load = [](const std::string& file, const std::string& what) {
    return FakeLibrary(file, what, "fb_cancel_operation");
  };
  const FbClientApi& api = LoadFbClient({"fake-fbclient-2.1.so"}, load);
  EXPECT_NE(api.isc_dsql_fetch, nullptr);
  // A null pointer is how the absence shows, so code using this function must test it before
  // calling.
  EXPECT_EQ(api.fb_cancel_operation, nullptr);
}

}  // namespace
}  // namespace cvb
