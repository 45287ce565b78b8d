/*
 * Finds the running executable through the /proc/self/exe link and derives its folder from that.
 */
#include "host/executable_path.h"

#include <unistd.h>

#include <climits>

namespace cvb {

std::string ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink adds no terminating null, so the length comes from n.
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string ExecutableDir() {
  const std::string path = ExecutablePath();
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

}  // namespace cvb
