// The process list on Linux: /proc, one entry per process (thread group) in
// ascending pid order.  The image name is the file name of the /proc/PID/exe
// link, so that it names the executable the process runs whatever it calls
// itself; a trailing " (deleted)" is removed, so that a process whose
// executable was replaced by an update is still found under its name.  Kernel
// threads have no executable and are skipped, as are processes that end
// during the walk.
//
// A process is privileged when its real and effective user are both root
// (/proc/PID/status), or when it belongs to the systemd unit of one of the
// sibling services (/proc/PID/cgroup), whatever user the unit runs it as.

#include "control/process_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/owner_posix.h"
#include "control/process_control.h"

namespace cvb {
namespace {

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

// Reads a small /proc file whole; empty when it cannot be read.  status and
// cgroup are a few hundred bytes to a few KiB.
std::string ReadSmallFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return {};
  std::string text;
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t n = read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    if (text.size() > 64 * 1024) return {};
  }
  return text;
}

// The line of `text` that starts with `key`, without the key; empty if none.
std::string_view LineAfter(std::string_view text, std::string_view key) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (line.starts_with(key)) return line.substr(key.size());
    at = end + 1;
  }
  return {};
}

// "Uid:\t<real>\t<effective>\t<saved>\t<file system>": real and effective 0.
bool RunsAsRoot(std::string_view status) {
  const std::string_view uids = LineAfter(status, "Uid:");
  std::array<std::string_view, 2> first{};
  std::size_t found = 0;
  for (std::size_t at = 0; at < uids.size() && found < first.size();) {
    at = uids.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    const std::size_t end = std::min(uids.find_first_of(" \t", at), uids.size());
    first[found++] = uids.substr(at, end - at);
    at = end;
  }
  return found == first.size() && first[0] == "0" && first[1] == "0";
}

// Whether the cgroup path is that of a system unit named in `units` (or a
// group inside it): every part before the unit is a slice.  A user's own
// units sit below their manager's user@UID.service and never match, nor does
// a group that a delegated unit made below itself under a sibling's name.
bool InUnit(std::string_view path, const std::vector<std::string>& units) {
  std::size_t at = 0;
  while (at < path.size()) {
    if (path[at] == '/') {
      ++at;
      continue;
    }
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (!part.ends_with(".slice")) {
      return std::any_of(units.begin(), units.end(),
                         [&](const std::string& unit) { return part == unit; });
    }
    at = end;
  }
  return false;
}

// /proc/PID/cgroup lines are "<id>:<controllers>:<path>".  systemd's unit is
// the path of the unified hierarchy ("0::") or of its own v1 hierarchy
// ("name=systemd").
bool InSiblingUnit(std::string_view cgroup, const std::vector<std::string>& units) {
  for (std::size_t at = 0; at < cgroup.size();) {
    const std::size_t end = std::min(cgroup.find('\n', at), cgroup.size());
    const std::string_view line = cgroup.substr(at, end - at);
    at = end + 1;
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const bool systemd = (id == "0" && controllers.empty()) || controllers == "name=systemd";
    if (systemd && InUnit(line.substr(second + 1), units)) return true;
  }
  return false;
}

class ProcfsProcessList : public ProcessList {
 public:
  ProcfsProcessList(std::string root, std::vector<std::string> units)
      : root_(std::move(root)), units_(std::move(units)) {}

  std::string_view NameSeparators() const override { return "/"; }

  void Walk(const std::function<bool(std::uint32_t, std::string_view)>& visit) override {
    std::vector<std::uint32_t> pids;
    {
      UniqueDir dir(opendir(root_.c_str()));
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

  bool Privileged(std::uint32_t pid) override {
    const std::string dir = root_ + '/' + std::to_string(pid);
    return RunsAsRoot(ReadSmallFile(dir + "/status")) ||
           InSiblingUnit(ReadSmallFile(dir + "/cgroup"), units_);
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

  const std::string root_;
  const std::vector<std::string> units_;  // "<service>.service" of each sibling
};

}  // namespace

std::unique_ptr<ProcessList> MakeSystemProcessList() { return MakeProcessListAt("/proc"); }

std::unique_ptr<ProcessList> MakeProcessListAt(std::string proc_root) {
  return std::make_unique<ProcfsProcessList>(
      std::move(proc_root), std::vector<std::string>{std::string(kBackupService) + ".service",
                                                     std::string(kAppServerService) + ".service"});
}

}  // namespace cvb
