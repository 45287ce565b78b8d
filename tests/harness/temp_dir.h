#pragma once

// The one way tests and benchmarks make a temporary folder.

#include <filesystem>
#include <string>

namespace cvb::test {

// Creates a fresh empty folder `<prefix>-<random>` under `parent` (created
// when missing) and returns its path; raises std::runtime_error when none can
// be made.  An empty `parent` means the test run folder: CVB_TEST_RUN_DIR when
// it holds an absolute path of this system, the system's temporary folder
// otherwise (under Wine the variable holds the host's Unix path).
std::filesystem::path MakeFreshFolder(const std::string& prefix,
                                      const std::filesystem::path& parent = {});

// A fresh folder (MakeFreshFolder), removed with all it holds when the object
// goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "cvb-test", const std::filesystem::path& parent = {})
      : path_(MakeFreshFolder(prefix, parent)) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder, ending in the system's separator.
  std::string Dir() const { return path_.string() + kSeparator; }
  // A name inside the folder.
  std::string Path(const std::string& name) const { return Dir() + name; }

 private:
  static constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);
  std::filesystem::path path_;
};

// The whole file, or "" when it cannot be read.
std::string ReadAll(const std::filesystem::path& path);
// Replaces the file's bytes, creating its folder when missing.
void WriteAll(const std::filesystem::path& path, const std::string& bytes);

}  // namespace cvb::test
