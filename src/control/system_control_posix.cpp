// The process list and the service-control tool on Linux.
//
// Process list: /proc, one entry per process (thread group) in ascending pid
// order.  The image name is the file name of the /proc/PID/exe link, so that it
// names the executable the process runs whatever it calls itself; a trailing
// " (deleted)" is removed, so that a process whose executable was replaced by
// an update is still found under its name.  Kernel threads have no executable
// and are skipped, as are processes that end during the walk.
//
// Service control: the tool runs as the argument vector [tool, action,
// service] (never through a shell), with stdin, stdout and stderr on
// /dev/null, no other descriptor of ours, the default signal dispositions and
// an empty signal mask.  Run() returns as soon as the tool has been started.
// The tools still running are reaped by one thread per object, which waits on
// a pidfd of each child it started (or, where the kernel has no pidfds, looks
// at them ten times a second) and calls waitpid on exactly those pids: no
// SIGCHLD handler, no waitpid(-1), so other code that waits for its own
// children is not disturbed and no zombie is left behind.  A tool that cannot
// be started changes nothing for the caller; it is told to the administrator
// through `report`, once for each run of failures with the same cause.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "control/system_control.h"

extern char** environ;

namespace cvb {
namespace {

// --- process list ---

struct DirCloser {
  void operator()(DIR* dir) const { (void)closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

constexpr std::string_view kDeletedSuffix = " (deleted)";

// Parses a /proc entry name made only of digits; false for anything else.
bool ParsePid(const char* name, std::uint32_t& pid) {
  if (*name == '\0') return false;
  std::uint64_t value = 0;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    if (value > UINT32_MAX) return false;
  }
  pid = static_cast<std::uint32_t>(value);
  return true;
}

class ProcfsProcessList : public ProcessList {
 public:
  explicit ProcfsProcessList(std::string root) : root_(std::move(root)) {}

  std::string_view NameSeparators() const override { return "/"; }

  void Walk(const std::function<bool(std::uint32_t, std::string_view)>& visit) override {
    std::vector<std::uint32_t> pids;
    {
      DirPtr dir(opendir(root_.c_str()));
      if (!dir) return;  // no snapshot: no process
      while (const dirent* entry = readdir(dir.get())) {
        std::uint32_t pid = 0;
        if (ParsePid(entry->d_name, pid)) pids.push_back(pid);
      }
    }
    // /proc lists processes by pid already; the sort is a cheap guarantee.
    if (!std::is_sorted(pids.begin(), pids.end())) std::sort(pids.begin(), pids.end());

    ExePath path(root_);
    Target target;
    for (const std::uint32_t pid : pids) {
      std::string_view image;
      if (!ReadImage(path, pid, target, image)) continue;
      if (!visit(pid, image)) return;
    }
  }

  // One readlink instead of a walk.  /proc also answers for the id of a
  // thread that is not its process's first; its link names the executable of
  // its process, so that a name found there is still the name of a running
  // process.
  void Look(std::uint32_t pid, const std::function<void(std::string_view)>& visit) override {
    ExePath path(root_);
    Target target;
    std::string_view image;
    if (ReadImage(path, pid, target, image)) visit(image);
  }

 private:
  using Target = std::array<char, PATH_MAX + 1>;

  // "<root>/<pid>/exe", built in place for every pid.
  class ExePath {
   public:
    explicit ExePath(const std::string& root) : path_(root + '/'), prefix_(path_.size()) {}
    const char* For(std::uint32_t pid) {
      path_.resize(prefix_);
      path_ += std::to_string(pid);
      path_ += "/exe";
      return path_.c_str();
    }

   private:
    std::string path_;
    std::size_t prefix_;
  };

  // The image name of `pid` into `image` (which points into `target`); false
  // for kernel threads, vanished processes and (for unprivileged callers)
  // other users' processes, which have no readable link, and for a link that
  // fills the buffer (the name may be cut short) or names no file.
  static bool ReadImage(ExePath& path, std::uint32_t pid, Target& target, std::string_view& image) {
    const ssize_t n = readlink(path.For(pid), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return false;
    image = std::string_view(target.data(), static_cast<std::size_t>(n));
    if (image.ends_with(kDeletedSuffix)) image.remove_suffix(kDeletedSuffix.size());
    const std::size_t slash = image.rfind('/');
    if (slash != std::string_view::npos) image.remove_prefix(slash + 1);
    return !image.empty();
  }

  std::string root_;
};

// --- service control ---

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
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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
  SpawnServiceControl(std::string tool, std::function<void(const std::string&)> report)
      : tool_(std::move(tool)), report_(std::move(report)) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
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
      (void)close(wake_fd_);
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
    for (const Child& child : children_) {
      if (child.pidfd >= 0) (void)close(child.pidfd);
    }
    (void)close(wake_fd_);
  }

  SpawnServiceControl(const SpawnServiceControl&) = delete;
  SpawnServiceControl& operator=(const SpawnServiceControl&) = delete;

  void Run(const std::string& action, const std::string& service) override {
    std::string tool = tool_;
    std::string action_arg = action;
    std::string service_arg = service;
    char* argv[] = {tool.data(), action_arg.data(), service_arg.data(), nullptr};
    pid_t pid = 0;
    const int error =
        posix_spawnp(&pid, tool.c_str(), spawn_.actions(), spawn_.attr(), argv, environ);
    ReportOutcome(error);
    if (error != 0) return;
    // The child is ours and not yet waited for, so its pid cannot be reused
    // before the pidfd is open.
    const int pidfd = PidfdOpen(pid);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      children_.push_back({pid, pidfd});
    }
    Wake();
  }

 private:
  struct Child {
    pid_t pid;
    int pidfd;  // -1 where the kernel gives none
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
    (void)!write(wake_fd_, &one, sizeof one);
  }

  void ReaperLoop() {
    std::vector<pollfd> fds;
    std::vector<pid_t> watched;  // the child of fds[i + 1]
    for (;;) {
      bool unwatched = false;
      fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
      watched.clear();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        for (const Child& child : children_) {
          if (child.pidfd >= 0) {
            fds.push_back(pollfd{child.pidfd, POLLIN, 0});
            watched.push_back(child.pid);
          } else {
            unwatched = true;
          }
        }
      }
      const int ready = poll(fds.data(), fds.size(), unwatched ? 100 : -1);
      if ((fds[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)!read(wake_fd_, &count, sizeof count);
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
        return child.pidfd < 0 || std::binary_search(ended.begin(), ended.end(), child.pid);
      });
    }
  }

  // Waits without blocking for each child that `candidate` picks, and forgets
  // those that are reaped or no longer ours (someone else reaped them).
  template <typename Pick>
  void ReapLocked(const Pick& candidate) {
    std::erase_if(children_, [&](const Child& child) {
      if (!candidate(child)) return false;
      const pid_t r = waitpid(child.pid, nullptr, WNOHANG);
      if (r == 0 || (r < 0 && errno == EINTR)) return false;
      if (child.pidfd >= 0) (void)close(child.pidfd);
      return true;
    });
  }

  const std::string tool_;
  const std::function<void(const std::string&)> report_;
  const SpawnAttributes spawn_;
  std::mutex mutex_;
  std::vector<Child> children_;
  bool stopping_ = false;
  int last_error_ = 0;
  int wake_fd_ = -1;
  std::thread reaper_;
};

}  // namespace

std::unique_ptr<ProcessList> MakeSystemProcessList() { return MakeProcessListAt("/proc"); }

std::unique_ptr<ProcessList> MakeProcessListAt(std::string proc_root) {
  return std::make_unique<ProcfsProcessList>(std::move(proc_root));
}

std::unique_ptr<ServiceControl> MakeSystemServiceControl(
    const std::string& tool, std::function<void(const std::string&)> report) {
  return std::make_unique<SpawnServiceControl>(tool, std::move(report));
}

}  // namespace cvb
