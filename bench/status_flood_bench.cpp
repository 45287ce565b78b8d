// What a flood of connections to the status socket costs the service, and
// whether root is answered meanwhile.  Six processes of an ordinary user
// (nobody, in the group the server lets ask, when this runs as root; the
// caller otherwise) connect as fast as they can for a few seconds: three
// send a request and close without reading, three close at once.  The
// status server's thread's processor time over that span is read from
// /proc, and root asks twenty times during the flood.  Printed beside the
// goals:
//   the status thread's share of one core at most 0.10;
//   every one of root's questions answered.

#include <benchmark/benchmark.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/owner_posix.h"
#include "harness/temp_dir.h"
#include "host/status_server.h"
#include "service/status_text.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFlooders = 6;
constexpr std::chrono::seconds kFlood{5};
constexpr int kRootQuestions = 20;
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// Processor time of this process's thread named `name`, in seconds: the
// scheduler's own account (schedstat), which the tick-sampled user and
// system times of a busy virtual machine misstate.
double ThreadSeconds(const std::string& name) {
  namespace fs = std::filesystem;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    unsigned long long on_cpu_ns = 0;
    if (!(schedstat >> on_cpu_ns)) return -1;
    return static_cast<double>(on_cpu_ns) / 1e9;
  }
  return -1;
}

[[noreturn]] void Flood(const std::string& path, bool ask, bool as_nobody) {
  if (as_nobody && (setgroups(0, nullptr) != 0 || setgid(kNoGroup) != 0 || setuid(kNobody) != 0)) {
    _exit(99);
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  for (;;) {
    const cvb::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) continue;
    if (ask) (void)send(fd.get(), "status\n", 7, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);  // takes the common options, runs nothing
  const bool root = geteuid() == 0;
  cvb::test::TempDir folder("cvb-bench-flood");
  const std::string path = folder.Path("status.sock");
  const std::string answer = cvb::StatusText(cvb::ServiceStatus{});
  auto server = cvb::StartStatusServer(path, root ? "nogroup" : "",
                                       [&answer](std::string_view) { return answer; });

  // The thread names itself once it runs.
  double cpu_before = -1;
  for (int i = 0; i < 1000 && cpu_before < 0; ++i) {
    cpu_before = ThreadSeconds("cvb-status");
    if (cpu_before < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (cpu_before < 0) {
    std::fprintf(stderr, "status_flood_bench: the status thread was not found\n");
    return 1;
  }
  const auto begin = Clock::now();
  std::vector<pid_t> flooders;
  for (int i = 0; i < kFlooders; ++i) {
    const pid_t pid = fork();
    if (pid == 0) Flood(path, i % 2 == 0, root);
    flooders.push_back(pid);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int answered = 0;
  std::vector<double> millis;
  const auto step = (kFlood - std::chrono::seconds(1)) / kRootQuestions;
  for (int i = 0; i < kRootQuestions; ++i) {
    std::string text, error;
    const auto asked = Clock::now();
    if (root && cvb::AskStatus(path, cvb::kStatusTextRequest, text, error) == 0) ++answered;
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    std::this_thread::sleep_until(asked + step);
  }
  std::this_thread::sleep_until(begin + kFlood);
  const double cpu = ThreadSeconds("cvb-status") - cpu_before;
  const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
  for (const pid_t pid : flooders) kill(pid, SIGKILL);
  for (const pid_t pid : flooders) waitpid(pid, nullptr, 0);
  server->Stop();

  std::sort(millis.begin(), millis.end());
  const double share = cpu / wall;
  std::printf("Flood of the status socket by %d processes of %s for %.1f s:\n", kFlooders,
              root ? "nobody (group nogroup, allowed to ask)" : "this user", wall);
  std::printf("  status thread: %.2f s of processor, %.3f of a core (goal: at most 0.100) %s\n",
              cpu, share, share <= 0.10 ? "met" : "MISSED");
  if (root) {
    std::printf("  root answered: %d of %d, median %.1f ms, slowest %.1f ms (goal: all) %s\n",
                answered, kRootQuestions, millis[millis.size() / 2], millis.back(),
                answered == kRootQuestions ? "met" : "MISSED");
  } else {
    std::printf("  root's questions: not asked (run as root to measure them)\n");
  }
  benchmark::Shutdown();
  return 0;
}
