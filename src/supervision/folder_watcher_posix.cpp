#include <sys/stat.h>

#include <stdexcept>

#include "supervision/system_clients.h"

namespace cvb {
namespace {
class NoWatcher : public FolderWatcher {
 public:
  bool IsDirectory(const std::string& path) override {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  std::unique_ptr<DirectoryWatch> Watch(const std::string& path) override {
    throw std::runtime_error("Cannot watch \"" + path + "\"");
  }
};
}  // namespace
std::unique_ptr<FolderWatcher> MakeSystemFolderWatcher() { return std::make_unique<NoWatcher>(); }
}  // namespace cvb
