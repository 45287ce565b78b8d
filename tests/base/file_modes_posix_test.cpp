#include "base/file_modes.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "sim/temp_dir.h"

namespace cvb {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { (void)std::fclose(f); }
};

// A file the service opens is not inherited by a tool it starts meanwhile.
TEST(SystemFileModes, OpenFilesCloseOnExec) {
  const test::TempDir dir;
  const FileModes modes = SystemFileModes();
  const std::string path = dir.Path("file");
  for (const std::string& mode : {modes.append, modes.read}) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), mode.c_str()));
    ASSERT_TRUE(file) << mode;
    EXPECT_NE(fcntl(fileno(file.get()), F_GETFD) & FD_CLOEXEC, 0) << mode;
  }
}

}  // namespace
}  // namespace cvb
