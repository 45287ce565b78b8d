#pragma once

// The test programs (tests/programs) run as real processes by the process
// list and service-control tests.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/owner_posix.h"

extern char** environ;

namespace cvb::test {

// A test program built beside the tests.
inline std::string Program(const char* name) { return std::string(CVB_BINARY_DIR) + "/" + name; }

// A name no other process on this machine runs under.
inline std::string UniqueName(const std::string& stem) {
  return stem + std::to_string(getpid()) + ".exe";
}

// Copies a test program to `to`, executable by everyone (and only writable by
// its owner, as a service-control tool must be).
inline std::filesystem::path CopyProgram(const char* program, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  fs::create_directories(to.parent_path());
  fs::copy_file(Program(program), to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
  return to;
}

// A process started by the test, killed and waited for by pid when it goes.
// With `uid`, it runs under that user (and group) instead of the test's;
// the constructor returns once the program runs.
class Spawned {
 public:
  explicit Spawned(const std::filesystem::path& exe, std::optional<uid_t> uid = std::nullopt) {
    std::string path = exe.string();
    char* argv[] = {path.data(), nullptr};
    if (!uid) {
      if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
        throw std::runtime_error("cannot start " + path);
      }
      return;
    }
    // The pipe closes at the exec; an error number comes through it otherwise.
    PipeEnds ready = MakePipe(O_CLOEXEC);
    if (!ready.read) throw std::runtime_error("pipe2 failed");
    pid_ = fork();
    if (pid_ == 0) {
      int err = 0;
      if (setgroups(0, nullptr) != 0 || setgid(*uid) != 0 || setuid(*uid) != 0) {
        err = errno;
      } else {
        execv(path.c_str(), argv);
        err = errno;
      }
      (void)!write(ready.write.get(), &err, sizeof err);
      _exit(127);
    }
    ready.write.reset();
    int err = 0;
    const ssize_t n = pid_ < 0 ? 0 : read(ready.read.get(), &err, sizeof err);
    if (pid_ < 0 || n > 0) {
      if (pid_ > 0) (void)waitpid(pid_, nullptr, 0);
      pid_ = 0;
      throw std::runtime_error("cannot start " + path + " as user " + std::to_string(*uid));
    }
  }
  ~Spawned() {
    if (pid_ <= 0) return;
    (void)kill(pid_, SIGKILL);
    (void)waitpid(pid_, nullptr, 0);
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = 0;
};

}  // namespace cvb::test
