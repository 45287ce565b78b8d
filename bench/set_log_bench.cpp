// SetLOG from three threads, beside its floor: the same number of
// open-append-close cycles of an 80-byte line under one mutex, without any
// formatting.  Both append to a file in a fresh temporary folder.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "log/activity_log.h"
#include "log/system_text.h"
#include "service/real_clock.h"

namespace {

constexpr int kThreads = 3;
// Per thread; the same for both, so both make the same number of cycles.
constexpr int kIterations = 20000;

struct Folder {
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cvb-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern + "/";
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

Folder& BenchFolder() {
  static Folder folder;
  return folder;
}

// A typical line of the service: the watchdog's, with a message of the
// usual length.
void BM_SetLOG(benchmark::State& state) {
  static cvb::RealClock clock;
  static std::unique_ptr<cvb::TextCodec> codec = cvb::MakeSystemCodec("");
  static std::unique_ptr<cvb::RegionalFormat> regional = cvb::MakeSystemRegional();
  cvb::ActivityLog log(BenchFolder().path, clock, *codec, *regional, "189.45.12.7");
  if (state.thread_index() == 0) std::filesystem::remove(log.Path());
  for (auto _ : state) {
    log.Write("Timer_VerificaSrvBackupTimer", "Iniciando serviço do CvBackup");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Floor_OpenAppendClose80(benchmark::State& state) {
  static std::mutex mutex;
  static const std::string line = std::string(78, 'x') + "\r\n";
  const std::string path = BenchFolder().path + "floor.txt";
  if (state.thread_index() == 0) std::filesystem::remove(path);
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(mutex);
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (f == nullptr) {
      state.SkipWithError("open failed");
      break;
    }
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Floor_OpenAppendClose80)->Threads(kThreads)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_SetLOG)->Threads(kThreads)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_Floor_OpenAppendClose80)->Threads(kThreads)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_SetLOG)->Threads(kThreads)->UseRealTime()->Iterations(kIterations);

BENCHMARK_MAIN();
