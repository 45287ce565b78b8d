// The service-control tool on Linux.
//
// The tool is resolved once, when the object is made: a bare name in the
// fixed folders /usr/sbin, /usr/bin, /sbin and /bin (never the caller's PATH),
// then every link in its path resolved.  It runs with the service's rights, so
// the file and every folder above it must belong to root or to the service's
// own account and be writable by no one else; otherwise the object is not
// made.
//
// The tool runs as the argument vector [tool, action, service] (never
// through a shell), with stdin, stdout and stderr on /dev/null, no other
// descriptor of ours, the default signal dispositions and an empty signal
// mask, in a session of its own.  Whatever the tool starts in turn (a tool
// that starts the program itself) inherits that state and so takes SIGTERM
// as any program does.  The session keeps the signals a terminal sends to
// its foreground group (Ctrl-C, a hang-up) away from a tool still at work
// when the service runs in the foreground.  Under systemd the unit's
// KillMode=mixed sends the stop's SIGTERM to the service's main process
// alone, which waits for the tools it started before it ends (a start given
// at the stop must reach the service manager); what is left then gets
// SIGKILL.  So the tools need no signal blocked, and none is.
//
// Run() returns as soon as the tool has been started.  The tools still
// running are reaped by one thread per object, which waits on a pidfd of each
// child it started (or, where the kernel has no pidfds, looks at them ten
// times a second) and calls waitpid on exactly those pids: no SIGCHLD
// handler, no waitpid(-1), so other code that waits for its own children is
// not disturbed and no zombie is left behind.  WaitForTools() waits on the
// reaper until none is left (the host, as the process ends).  A tool that
// cannot be started changes nothing for the caller; it is told to the
// administrator through `report`, once for each run of failures with the
// same cause.

#include "control/service_control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/owner_posix.h"
#include "base/trusted_file.h"

extern char** environ;

namespace cvb {
namespace {

// Where a bare tool name is looked for, in this order.
constexpr const char* kToolFolders[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
constexpr const char* kToolSearchPath = "/usr/sbin:/usr/bin:/sbin:/bin";

std::runtime_error ToolRefused(const std::string& tool, const std::string& why) {
  return std::runtime_error("The service-control tool '" + tool +
                            "' (setting ServiceControlTool) is refused: " + why);
}

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// `what` ("the file ...", "its folder ...") must belong to root or to the
// service's own account, and group and others must not be able to write it.
void CheckGuarded(const std::string& tool, const std::string& what, const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    throw ToolRefused(tool, what + " belongs to user id " + std::to_string(st.st_uid) +
                                ", neither root nor the service's account");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw ToolRefused(
        tool, what + " can be written by group or others (mode " + ModeText(st.st_mode) + ")");
  }
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The path the tool is run from: see the comment at the top.
std::string ResolveTool(const std::string& tool) {
  if (tool.empty()) throw ToolRefused(tool, "the name is empty");
  std::string found;
  if (tool.find('/') == std::string::npos) {
    for (const char* folder : kToolFolders) {
      const std::string candidate = std::string(folder) + "/" + tool;
      if (IsExecutableFile(candidate)) {
        found = candidate;
        break;
      }
    }
    if (found.empty()) {
      throw ToolRefused(tool, std::string("a bare name is looked for in ") + kToolSearchPath +
                                  " only, and it is not there; give the tool's absolute path");
    }
  } else if (tool.front() != '/') {
    throw ToolRefused(tool, "give an absolute path or a bare name");
  } else {
    found = tool;
  }
  const UniqueCString real(realpath(found.c_str(), nullptr));
  if (!real) throw ToolRefused(tool, "\"" + found + "\": " + std::strerror(errno));
  const std::string path = real.get();

  struct stat file {};
  if (stat(path.c_str(), &file) != 0) {
    throw ToolRefused(tool, "\"" + path + "\": " + std::strerror(errno));
  }
  if (!S_ISREG(file.st_mode)) throw ToolRefused(tool, "\"" + path + "\" is not a regular file");
  if (access(path.c_str(), X_OK) != 0)
    throw ToolRefused(tool, "\"" + path + "\" is not executable");
  CheckGuarded(tool, "the file \"" + path + "\"", file);
  const std::string folder = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
  struct stat dir {};
  if (stat(folder.c_str(), &dir) != 0) {
    throw ToolRefused(tool, "\"" + folder + "\": " + std::strerror(errno));
  }
  CheckGuarded(tool, "its folder \"" + folder + "\"", dir);
  // And every folder above it.
  const std::string untrusted = UntrustedFileReason(path);
  if (!untrusted.empty()) throw ToolRefused(tool, untrusted);
  return path;
}

// A descriptor that becomes readable when the process ends; -1 on kernels
// without pidfds.  (Called through syscall: the C library's declaration of
// this Debian release lacks C linkage for C++.)
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Sockets, log files and watches of this process stay here.
    posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);

    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  }
  ~SpawnAttributes() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

class SpawnServiceControl : public ServiceControl {
 public:
  // `tool` as the setting names it (the tool's argv[0] and the name in
  // reports), `path` the file it resolved to.
  SpawnServiceControl(std::string tool, std::string path,
                      std::function<void(const std::string&)> report)
      : tool_(std::move(tool)), path_(std::move(path)), report_(std::move(report)) {
    wake_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_fd_) {
      throw std::system_error(errno, std::generic_category(),
                              "Cannot create the wake-up descriptor of the service-control reaper");
    }
    // The reaper takes no signal meant for the process (the host may wait
    // for SIGTERM with sigwait on a blocked mask).
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      reaper_ = std::thread([this] { ReaperLoop(); });
    } catch (...) {
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  ~SpawnServiceControl() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    Wake();
    reaper_.join();
    // Tools still running now are left to end on their own.
    std::lock_guard<std::mutex> lock(mutex_);
    ReapLocked([](const Child&) { return true; });
  }

  SpawnServiceControl(const SpawnServiceControl&) = delete;
  SpawnServiceControl& operator=(const SpawnServiceControl&) = delete;

  bool WaitForTools(std::chrono::milliseconds limit) override {
    std::unique_lock<std::mutex> lock(mutex_);
    return reaped_.wait_for(lock, limit, [this] { return children_.empty(); });
  }

  void Run(const std::string& action, const std::string& service) override {
    std::string tool = tool_;
    std::string action_arg = action;
    std::string service_arg = service;
    char* argv[] = {tool.data(), action_arg.data(), service_arg.data(), nullptr};
    pid_t pid = 0;
    const int error =
        posix_spawn(&pid, path_.c_str(), spawn_.actions(), spawn_.attr(), argv, environ);
    ReportOutcome(error);
    if (error != 0) return;
    // The child is ours and not yet waited for, so its pid cannot be reused
    // before the pidfd is open.
    UniqueFd pidfd(PidfdOpen(pid));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      children_.push_back({pid, std::move(pidfd)});
    }
    Wake();
  }

 private:
  struct Child {
    pid_t pid;
    UniqueFd pidfd;  // nothing where the kernel gives none
  };

  // Reports the first failure of a run of equal failures; a success ends
  // the run.  Run() may be called from several threads.
  void ReportOutcome(int error) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (error == last_error_) return;
      last_error_ = error;
    }
    if (error == 0 || !report_) return;
    report_("Cannot run the service-control tool '" + tool_ +
            "' (setting ServiceControlTool): " + std::generic_category().message(error) +
            "; the sibling services are not being stopped or started");
  }

  void Wake() {
    const std::uint64_t one = 1;
    (void)!write(wake_fd_.get(), &one, sizeof one);
  }

  void ReaperLoop() {
    std::vector<pollfd> fds;
    std::vector<pid_t> watched;  // the child of fds[i + 1]
    for (;;) {
      bool unwatched = false;
      fds.assign(1, pollfd{wake_fd_.get(), POLLIN, 0});
      watched.clear();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        for (const Child& child : children_) {
          if (child.pidfd) {
            fds.push_back(pollfd{child.pidfd.get(), POLLIN, 0});
            watched.push_back(child.pid);
          } else {
            unwatched = true;
          }
        }
      }
      const int ready = poll(fds.data(), fds.size(), unwatched ? 100 : -1);
      if ((fds[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)!read(wake_fd_.get(), &count, sizeof count);
      }
      // Only the children that ended (and those without a pidfd) are waited
      // for; a wake-up for a new child costs no waitpid.
      std::vector<pid_t> ended;
      for (std::size_t i = 1; ready > 0 && i < fds.size(); ++i) {
        if (fds[i].revents != 0) ended.push_back(watched[i - 1]);
      }
      if (ended.empty() && !unwatched) continue;
      std::sort(ended.begin(), ended.end());
      std::lock_guard<std::mutex> lock(mutex_);
      ReapLocked([&](const Child& child) {
        return !child.pidfd || std::binary_search(ended.begin(), ended.end(), child.pid);
      });
    }
  }

  // Waits without blocking for each child that `candidate` picks, and forgets
  // those that are reaped or no longer ours (someone else reaped them).
  template <typename Pick>
  void ReapLocked(const Pick& candidate) {
    const std::size_t erased = std::erase_if(children_, [&](const Child& child) {
      if (!candidate(child)) return false;
      const pid_t r = waitpid(child.pid, nullptr, WNOHANG);
      return r != 0 && !(r < 0 && errno == EINTR);
    });
    if (erased != 0) reaped_.notify_all();
  }

  const std::string tool_;
  const std::string path_;
  const std::function<void(const std::string&)> report_;
  const SpawnAttributes spawn_;
  std::mutex mutex_;
  std::vector<Child> children_;
  std::condition_variable reaped_;  // children_ became shorter
  bool stopping_ = false;
  int last_error_ = 0;
  UniqueFd wake_fd_;
  std::thread reaper_;
};

}  // namespace

std::unique_ptr<ServiceControl> MakeSystemServiceControl(
    const std::string& tool, std::function<void(const std::string&)> report) {
  return std::make_unique<SpawnServiceControl>(tool, ResolveTool(tool), std::move(report));
}

}  // namespace cvb
