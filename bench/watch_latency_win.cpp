// The update-folder watch's latency on Windows (run under wine64 here): from
// creating a file in a folder five levels down until the change handler
// starts on the main loop, through TRxFolderMonitor and the system folder
// watcher, as the service runs them.  Prints the median and the 90th
// percentile of 200 samples; no floor is asserted (bench/watch_bench gives
// the Linux figure on the same path).
//
//   watch_latency_win.exe [folder]     (default: a fresh folder in %TEMP%)
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/main_loop.h"
#include "base/real_clock.h"
#include "base/wall_clock.h"
#include "clients/folder_monitor.h"
#include "clients/folder_watcher.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr int kSamples = 200;
// Quiet time between samples, so that what one sample caused has settled.
constexpr auto kSettle = std::chrono::milliseconds(5);

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1
                            ? fs::path(argv[1])
                            : fs::temp_directory_path() /
                                  ("cvb-watch-latency-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(root);
  static cvb::RealClock& clock = *new cvb::RealClock(cvb::SystemWallClock());
  cvb::MainLoop loop(clock, [](const std::string&) {});
  std::thread loop_thread([&] { loop.Run(); });
  auto watcher = cvb::MakeSystemFolderWatcher();

  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  Steady::time_point handled;
  std::vector<double> samples;
  {
    cvb::TRxFolderMonitor monitor(
        loop, *watcher,
        [&] {
          const auto now = Steady::now();
          std::lock_guard<std::mutex> lock(m);
          ++calls;
          handled = now;
          cv.notify_all();
        },
        [](const std::string&) {});
    monitor.SetFolderName(root.string());
    monitor.SetActive(true);
    // The tree is made under the running watch (Wine watches only the
    // folders made or opened after the watch began).
    fs::path deep = root;
    for (const char* part : {"a", "b", "c", "d", "e"}) {
      deep /= part;
      CreateDirectoryW(deep.wstring().c_str(), nullptr);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < kSamples; ++i) {
      int seen;
      {
        std::lock_guard<std::mutex> lock(m);
        seen = calls;
      }
      const fs::path file = deep / ("f" + std::to_string(i));
      const auto start = Steady::now();
      HANDLE h = CreateFileW(file.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      CloseHandle(h);
      std::unique_lock<std::mutex> lock(m);
      if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls > seen; })) {
        std::fprintf(stderr, "sample %d: no change seen within 10 s\n", i);
        continue;
      }
      samples.push_back(Ms(handled - start));
      lock.unlock();
      std::this_thread::sleep_for(kSettle);
    }
  }
  loop.Quit();
  loop_thread.join();
  std::error_code ignored;
  fs::remove_all(root, ignored);

  std::sort(samples.begin(), samples.end());
  if (samples.empty()) return 1;
  std::printf(
      "change -> handler latency over %zu samples: median %.3f ms, p90 %.3f ms, max %.3f ms\n",
      samples.size(), samples[samples.size() / 2], samples[samples.size() * 9 / 10],
      samples.back());
  return 0;
}
