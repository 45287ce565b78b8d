// The Linux reader of the client configuration file: regular files only, and
// nothing in the file's place can make it wait.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "base/files.h"
#include "config/client_config.h"
#include "harness/temp_dir.h"

namespace cvb {
namespace {

using test::TempDir;
using test::WriteAll;

std::string FailureOf(const std::string& path) {
  try {
    (void)SystemFiles().ReadRegular(path, kMaxConfigFileSize);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no failure)";
}

struct ReadCase {
  const char* name;
  std::function<void(const std::string& path)> prepare;
  const char* expected;  // %s: the path
};

class ReadRegularConfigFileTest : public testing::TestWithParam<ReadCase> {};

// A FIFO with no writer would block an ordinary open for ever; a device would
// be read without end.  Both are refused at once.
TEST_P(ReadRegularConfigFileTest, RefusesWhatIsNotARegularFile) {
  const ReadCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.Path("CVNCliente.ini");
  c.prepare(path);
  std::string expected = c.expected;
  expected.replace(expected.find("%s"), 2, path);
  EXPECT_EQ(FailureOf(path), expected);
}

const char* const kNotRegular =
    "Cannot read file \"%s\". Not a regular file (a FIFO, socket or device is never read)";

INSTANTIATE_TEST_SUITE_P(
    InPlace, ReadRegularConfigFileTest,
    testing::Values(
        ReadCase{"Missing", [](const std::string&) {},
                 "Cannot open file \"%s\". No such file or directory"},
        ReadCase{"Directory", [](const std::string& p) { std::filesystem::create_directory(p); },
                 "Cannot read file \"%s\". Is a directory"},
        ReadCase{"Fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
                 kNotRegular},
        ReadCase{"LinkToADevice",
                 [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
                 kNotRegular}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadRegularConfigFile, ReadsARegularFileWhole) {
  TempDir dir;
  const std::string path = dir.Path("CVNCliente.ini");
  std::string bytes(200000, 'x');
  bytes += "\r\nENT_CODIGO=7\r\n";
  WriteAll(path, bytes);
  EXPECT_EQ(SystemFiles().ReadRegular(path, kMaxConfigFileSize), bytes);
}

}  // namespace
}  // namespace cvb
