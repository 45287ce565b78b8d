// SetLOG from three threads, beside its floor: the same number of
// open-append-close cycles of an 80-byte line under one mutex, without any
// formatting.  Both append to files in a fresh temporary folder.  The two are
// run in alternating rounds, so that a busy machine slows both alike; at the
// end the medians of lines per second and their ratio are printed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/real_clock.h"
#include "harness/temp_dir.h"
#include "log/activity_log.h"
#include "log/system_text.h"

namespace {

constexpr int kThreads = 3;
// Per thread; the same for both, so both make the same number of cycles.
constexpr int kIterations = 20000;
constexpr int kRounds = 5;

const char* const kFloorName = "Floor_OpenAppendClose80";
const char* const kSetLogName = "SetLOG";

cvb::test::TempDir& BenchFolder() {
  static cvb::test::TempDir folder("cvb-bench");
  return folder;
}

// A typical line of the service: the watchdog's, with a message of the usual
// length (about 85 bytes in all).  The system codec and regional formats of
// the locale are used, as in the service.
void BM_SetLOG(benchmark::State& state) {
  static cvb::RealClock clock(cvb::SystemWallClock());
  static std::unique_ptr<cvb::TextCodec> codec = cvb::MakeSystemCodec("");
  static std::unique_ptr<cvb::RegionalFormat> regional = cvb::MakeSystemRegional();
  static cvb::ActivityLog log(BenchFolder().Dir(), clock, *codec, *regional, "189.45.12.7",
                              cvb::SystemFiles());
  if (state.thread_index() == 0) std::filesystem::remove(log.Path());
  for (auto _ : state) {
    log.Write("Timer_VerificaSrvBackupTimer", "Iniciando serviço do CvBackup");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Floor(benchmark::State& state) {
  static std::mutex mutex;
  static const std::string line = std::string(78, 'x') + "\r\n";
  static const std::string path = BenchFolder().Path("floor.txt");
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

// Prints every run as usual and keeps the lines per second of each.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto it = run.counters.find("items_per_second");
      if (it != run.counters.end() && !run.error_occurred) {
        rates_[run.run_name.function_name].push_back(it->second.value);
      }
    }
  }
  void Summary() {
    const double floor = Median(rates_[kFloorName]);
    const double setlog = Median(rates_[kSetLogName]);
    std::printf("\nMedian of %d rounds, %d threads x %d lines each:\n", kRounds, kThreads,
                kIterations);
    std::printf("  floor (open-append-close, 80 bytes): %10.0f lines/s\n", floor);
    std::printf("  SetLOG:                              %10.0f lines/s\n", setlog);
    std::printf("  SetLOG / floor:                      %10.2f (goal: at least 0.80)\n",
                floor > 0 ? setlog / floor : 0.0);
  }

 private:
  static double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  std::map<std::string, std::vector<double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  for (int round = 0; round < kRounds; ++round) {
    benchmark::RegisterBenchmark(kFloorName, BM_Floor)
        ->Threads(kThreads)
        ->UseRealTime()
        ->Iterations(kIterations);
    benchmark::RegisterBenchmark(kSetLogName, BM_SetLOG)
        ->Threads(kThreads)
        ->UseRealTime()
        ->Iterations(kIterations);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Summary();
  benchmark::Shutdown();
  return 0;
}
