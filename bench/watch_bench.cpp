// The update-folder watch on a large tree, beside `inotifywait -r` from
// inotify-tools on the same tree in the same run:
//  - set-up: from asking for the watch until it covers the whole tree
//    (TRxFolderMonitor::SetActive(true) returning; inotifywait printing
//    "Watches established.");
//  - latency: from creating a file in a folder of the deepest level until the
//    change handler starts on the main loop (inotifywait: until its line for
//    the file can be read).  Reported as the median and 90th percentile.
//
// The tree (50000 folders, 10 per folder, five levels) is built in
// CVB_BENCH_DIR, by default /dev/shm (or /tmp), and removed afterwards.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/main_loop.h"
#include "base/real_clock.h"
#include "clients/folder_monitor.h"
#include "clients/folder_watcher.h"
#include "harness/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr int kFolders = 50000;
constexpr int kFanout = 10;
constexpr int kSamples = 200;
// Quiet time between samples, so that what one sample caused has settled.
constexpr auto kSettle = std::chrono::milliseconds(5);
constexpr auto kGiveUp = std::chrono::seconds(10);

double Ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Medians of this run, for the comparison printed at the end (ms; < 0: not run).
struct Figures {
  double setup_monitor = -1;
  double setup_tool = -1;
  double latency_monitor = -1;
  double latency_tool = -1;
};
Figures figures;

// The tree every benchmark here uses, built once.
struct Tree {
  fs::path root;
  fs::path deepest;

  Tree() {
    const char* dir = std::getenv("CVB_BENCH_DIR");
    const fs::path base = dir != nullptr && *dir != '\0'    ? fs::path(dir)
                          : ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                            : fs::path("/tmp");
    root = cvb::test::MakeFreshFolder("cvb-watch-bench", base);
    std::vector<fs::path> level{root};
    int made = 0;
    while (made < kFolders) {
      std::vector<fs::path> next;
      for (const auto& parent : level) {
        for (int i = 0; i < kFanout && made < kFolders; ++i, ++made) {
          next.push_back(parent / std::to_string(i));
          fs::create_directory(next.back());
        }
      }
      deepest = next.back();
      level = std::move(next);
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Tree& TheTree() {
  static Tree tree;
  return tree;
}

void CreateFile(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + p.string());
  ::close(fd);
}

void Report(benchmark::State& state, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  state.counters["median_ms"] = samples[samples.size() / 2];
  state.counters["p90_ms"] = samples[samples.size() * 9 / 10];
  state.counters["max_ms"] = samples.back();
  state.counters["folders"] = kFolders;
}

// One clock for the whole run, never destroyed: the watch threads are
// detached and touch it last.
cvb::Clock& Clock() {
  static cvb::RealClock& clock = *new cvb::RealClock(cvb::SystemWallClock());
  return clock;
}

// The program's own watch: a folder monitor over the system watcher, its
// handler on a main loop that runs on its own thread.
class MonitorRig {
 public:
  MonitorRig()
      : loop_(Clock(), [](const std::string&) {}),
        // A budget for the whole tree: the default one is smaller.
        watcher_(cvb::MakeSystemFolderWatcher({}, kFolders + 1)),
        monitor_(
            loop_, *watcher_, [this] { OnChange(); }, [](const std::string&) {}) {
    loop_thread_ = std::thread([this] { loop_.Run(); });
  }
  ~MonitorRig() {
    loop_.Quit();
    loop_thread_.join();
  }

  cvb::TRxFolderMonitor& monitor() { return monitor_; }

  // Number of handler starts so far.
  int Starts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(starts_.size());
  }

  // Waits for the handler start after `seen` starts; returns its time.
  SteadyClock::time_point WaitStart(int seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, kGiveUp, [&] { return static_cast<int>(starts_.size()) > seen; })) {
      throw std::runtime_error("no change event");
    }
    return starts_[static_cast<std::size_t>(seen)];
  }

 private:
  void OnChange() {
    const auto now = SteadyClock::now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      starts_.push_back(now);
    }
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SteadyClock::time_point> starts_;
  cvb::MainLoop loop_;
  std::unique_ptr<cvb::FolderWatcher> watcher_;
  cvb::TRxFolderMonitor monitor_;
  std::thread loop_thread_;
};

void BM_SetUp_FolderMonitor(benchmark::State& state) {
  Tree& tree = TheTree();
  std::vector<double> times;
  for (auto _ : state) {
    MonitorRig rig;
    rig.monitor().SetFolderName(tree.root.string());
    const auto t0 = SteadyClock::now();
    rig.monitor().SetActive(true);
    const auto took = SteadyClock::now() - t0;
    if (!rig.monitor().Active()) state.SkipWithError("the watch did not start");
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    times.push_back(Ms(took));
  }
  figures.setup_monitor = Median(times);
  state.counters["median_ms"] = figures.setup_monitor;
  state.counters["folders"] = kFolders;
}

void BM_Latency_FolderMonitor(benchmark::State& state) {
  Tree& tree = TheTree();
  MonitorRig rig;
  rig.monitor().SetFolderName(tree.root.string());
  rig.monitor().SetActive(true);
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    samples.clear();
    for (int i = 0; i < kSamples; ++i, ++n) {
      std::this_thread::sleep_for(kSettle);
      const int seen = rig.Starts();
      const auto t0 = SteadyClock::now();
      CreateFile(tree.deepest / ("m" + std::to_string(n)));
      samples.push_back(Ms(rig.WaitStart(seen) - t0));
    }
    state.SetIterationTime(Median(samples) / 1000.0);
  }
  figures.latency_monitor = Median(samples);
  Report(state, samples);
}

// inotifywait -m -r on the tree, its output read through pipes.
class Inotifywait {
 public:
  explicit Inotifywait(const fs::path& root) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const std::string dir = root.string();
    // The same kinds of change as the program's own watch.
    std::vector<const char*> argv{
        "inotifywait", "-m",         "-r",      "-e",        "create", "-e",     "delete",
        "-e",          "moved_from", "-e",      "moved_to",  "-e",     "modify", "-e",
        "close_write", "--format",   "%w%f %e", dir.c_str(), nullptr};
    started_ = SteadyClock::now();
    const int rc = ::posix_spawnp(&pid_, "inotifywait", &actions, nullptr,
                                  const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) throw std::runtime_error("cannot run inotifywait (inotify-tools)");
  }
  ~Inotifywait() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
    ::close(err_);
  }

  // Time from spawning until "Watches established." was printed.
  SteadyClock::duration WaitEstablished() {
    std::string line;
    while (ReadLine(err_, err_buf_, line)) {
      if (line.find("Watches established") != std::string::npos) {
        return SteadyClock::now() - started_;
      }
    }
    throw std::runtime_error("inotifywait did not establish its watches");
  }

  // Reads lines until one ending in `name` and a CREATE event.
  SteadyClock::time_point WaitCreate(const std::string& name) {
    std::string line;
    while (ReadLine(out_, out_buf_, line)) {
      if (line.find("/" + name + " CREATE") != std::string::npos) return SteadyClock::now();
    }
    throw std::runtime_error("inotifywait reported no event");
  }

 private:
  static bool ReadLine(int fd, std::string& buf, std::string& line) {
    const auto deadline = SteadyClock::now() + kGiveUp;
    for (;;) {
      const auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return true;
      }
      pollfd p{fd, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buf_;
  std::string err_buf_;
  SteadyClock::time_point started_;
};

void BM_SetUp_Inotifywait(benchmark::State& state) {
  Tree& tree = TheTree();
  std::vector<double> times;
  for (auto _ : state) {
    Inotifywait tool(tree.root);
    const auto took = tool.WaitEstablished();
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    times.push_back(Ms(took));
  }
  figures.setup_tool = Median(times);
  state.counters["median_ms"] = figures.setup_tool;
  state.counters["folders"] = kFolders;
}

void BM_Latency_Inotifywait(benchmark::State& state) {
  Tree& tree = TheTree();
  Inotifywait tool(tree.root);
  tool.WaitEstablished();
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    samples.clear();
    for (int i = 0; i < kSamples; ++i, ++n) {
      std::this_thread::sleep_for(kSettle);
      const std::string name = "w" + std::to_string(n);
      const auto t0 = SteadyClock::now();
      CreateFile(tree.deepest / name);
      samples.push_back(Ms(tool.WaitCreate(name) - t0));
    }
    state.SetIterationTime(Median(samples) / 1000.0);
  }
  figures.latency_tool = Median(samples);
  Report(state, samples);
}

BENCHMARK(BM_SetUp_FolderMonitor)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetUp_Inotifywait)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Latency_FolderMonitor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Latency_Inotifywait)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Runs the benchmarks, then says whether the goals were met: setting up no
// slower than inotifywait, and a median latency under 5 ms.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (figures.setup_monitor >= 0 && figures.setup_tool >= 0) {
    std::printf("goal set-up: %.0f ms, inotifywait -r %.0f ms: %s\n", figures.setup_monitor,
                figures.setup_tool, figures.setup_monitor <= figures.setup_tool ? "met" : "MISSED");
  }
  if (figures.latency_monitor >= 0) {
    std::printf("goal latency: median %.3f ms (inotifywait -r %.3f ms), goal < 5 ms: %s\n",
                figures.latency_monitor, figures.latency_tool,
                figures.latency_monitor < 5.0 ? "met" : "MISSED");
  }
  return 0;
}
