#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/files_posix.h"
#include "base/owner.h"
#include "harness/temp_dir.h"

namespace cvb {
namespace {

// A file the service opens is not inherited by a tool it starts meanwhile.
TEST(SystemFiles, OpenFilesCloseOnExec) {
  const test::TempDir dir;
  const std::string path = dir.Path("file");
  const UniqueFile file(std::fopen(path.c_str(), kAppendMode));
  ASSERT_TRUE(file);
  EXPECT_NE(fcntl(fileno(file.get()), F_GETFD) & FD_CLOEXEC, 0);
}

// Folder and file names in any language: UTF-8 bytes, as the program keeps them.
TEST(SystemFiles, AppendsAndReadsUnderAccentedNames) {
  const test::TempDir dir;
  const std::string folder = dir.Path("Serviço Atualização Repositório Ωμέγα");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string path = folder + "/LOG_CvBackup_upt.txt";
  SystemFiles().Append(path, "um\r\n");
  SystemFiles().Append(path, "dois\r\n");
  EXPECT_EQ(SystemFiles().ReadRegular(path, 1024), "um\r\ndois\r\n");
  EXPECT_EQ(test::ReadAll(path), "um\r\ndois\r\n");
}

}  // namespace
}  // namespace cvb
