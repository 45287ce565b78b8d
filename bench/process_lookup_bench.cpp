// One IsRunningProcess over a list of at least 1000 processes, beside its
// floor: a bare walk of /proc that reads every /proc/PID/exe link and compares
// nothing.  Also `pgrep -x` over the same list, run as a whole process.
//
// The benchmark tops the machine up to 1000 processes with copies of the
// cvb_sleeper test program (built beside this benchmark); they die with it.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/process_control.h"
#include "control/process_list.h"

extern char** environ;

namespace {

constexpr int kWantedProcesses = 1000;

int CountProcesses() {
  int n = 0;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return 0;
  while (const dirent* e = readdir(dir)) n += (e->d_name[0] >= '0' && e->d_name[0] <= '9');
  closedir(dir);
  return n;
}

std::string BesideThisProgram(const char* name) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return name;
  std::string path(self, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + name;
}

// Starts sleepers until /proc lists kWantedProcesses; each is killed when this
// process ends, however it ends.
std::vector<pid_t> TopUpProcesses() {
  const std::string sleeper = BesideThisProgram("cvb_sleeper");
  const pid_t parent = getpid();
  std::vector<pid_t> started;
  for (int missing = kWantedProcesses - CountProcesses(); missing > 0; --missing) {
    const pid_t pid = fork();
    if (pid < 0) break;
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);
      execl(sleeper.c_str(), sleeper.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    started.push_back(pid);
  }
  return started;
}

void StopProcesses(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) kill(pid, SIGKILL);
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
}

// The floor: read every exe link, nothing else.
void BM_BareProcWalk(benchmark::State& state) {
  char path[300];
  char target[PATH_MAX];
  int links = 0;
  for (auto _ : state) {
    links = 0;
    DIR* dir = opendir("/proc");
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::snprintf(path, sizeof path, "/proc/%s/exe", e->d_name);
      links += readlink(path, target, sizeof target) > 0;
    }
    closedir(dir);
    benchmark::DoNotOptimize(links);
  }
  state.counters["processes"] = CountProcesses();
  state.counters["exe_links"] = links;
}
BENCHMARK(BM_BareProcWalk)->Unit(benchmark::kMicrosecond);

void BM_IsRunningProcess(benchmark::State& state) {
  auto list = cvb::MakeSystemProcessList();
  for (auto _ : state) {
    // A whole walk each time, also where a CvBackup.exe runs: forget where it
    // was found (the watchdog would look there first).
    list->SetLastFound(0);
    benchmark::DoNotOptimize(cvb::IsRunningProcess(*list, cvb::image::kBackup));
  }
  state.counters["processes"] = CountProcesses();
}
BENCHMARK(BM_IsRunningProcess)->Unit(benchmark::kMicrosecond);

void BM_GetPIDAbsent(benchmark::State& state) {
  auto list = cvb::MakeSystemProcessList();
  for (auto _ : state) {
    benchmark::DoNotOptimize(cvb::GetPID(*list, cvb::image::kAppServer));
  }
}
BENCHMARK(BM_GetPIDAbsent)->Unit(benchmark::kMicrosecond);

// `pgrep -x CvBackup.exe` as a whole process, from start to exit.
void BM_PgrepExact(benchmark::State& state) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char pgrep[] = "pgrep";
  char exact[] = "-x";
  std::string name = cvb::image::kBackup;
  char* argv[] = {pgrep, exact, name.data(), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "pgrep", &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("pgrep cannot be started");
      break;
    }
    waitpid(pid, nullptr, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_PgrepExact)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const std::vector<pid_t> sleepers = TopUpProcesses();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  StopProcesses(sleepers);
  return 0;
}
