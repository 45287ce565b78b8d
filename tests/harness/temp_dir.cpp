/*
 * Tries random names until one can be created as a new folder, so creation itself tells whether a
 * name was free; the destructor deletes the folder, and the file helpers copy bytes unchanged in
 * binary mode.
 */
#include "harness/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

namespace cvb::test {

std::filesystem::path MakeFreshFolder(const std::string& prefix,
                                      const std::filesystem::path& parent) {
  std::filesystem::path base = parent;
  if (base.empty()) {
    const char* run_dir = std::getenv("CVB_TEST_RUN_DIR");
    base = run_dir != nullptr && std::filesystem::path(run_dir).is_absolute()
               ? std::filesystem::path(run_dir)
               : std::filesystem::temp_directory_path();
  }
  std::filesystem::create_directories(base);
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path dir =
        base / (prefix + "-" + std::to_string(random()) + std::to_string(random()));
    std::error_code ec;
    // False with `ec` clear means the folder already exists, so another name is tried, up to 100
    // in all. A real error, such as a denied permission, ends the search at once.
    if (std::filesystem::create_directory(dir, ec)) return dir;
    if (ec)
      throw std::runtime_error("cannot create a folder in " + base.string() + ": " + ec.message());
  }
  throw std::runtime_error("no fresh folder name in " + base.string());
}

TempDir::~TempDir() {
  // With an error code, a failed removal is dropped instead of throwing out of the destructor,
  // which would end the program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::filesystem::path& path, const std::string& bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace cvb::test
