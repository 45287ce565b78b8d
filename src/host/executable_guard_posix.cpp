/*
 * Refuses, by raising, an executable or folder that an account other than root or the current one
 * owns, or that group or others can write.
 */
#include "host/executable_guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "host/systemd_unit.h"

namespace cvb {

void CheckExecutableIsRoots(const std::string& exe) {
  const uid_t self = ::geteuid();
  const auto check = [self](const char* what, const std::string& path) {
    struct stat st {};
    // stat follows links, so the target is judged and not the link.
    if (::stat(path.c_str(), &st) != 0) {
      throw std::runtime_error("Cannot examine the " + std::string(what) + " \"" + path +
                               "\": " + std::strerror(errno));
    }
    if (st.st_uid != 0 && st.st_uid != self) {
      throw std::runtime_error("The " + std::string(what) + " \"" + path + "\" is owned by uid " +
                               std::to_string(st.st_uid) +
                               ", who could change what runs as root: chown root " + path);
    }
    // Mode 0775 is refused for its group bit; 0755 passes.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      throw std::runtime_error("The " + std::string(what) + " \"" + path +
                               "\" can be written by group or others, who could change what "
                               "runs as root: chmod go-w " +
                               path);
    }
  };
  check("executable", exe);
  // Write access to the folder is enough to replace a file that is itself read-only.
  check("executable's folder", FolderOf(exe));
}

}  // namespace cvb
