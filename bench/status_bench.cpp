// A status answer's round trip beside its floor, in the same run: a client
// connects to a Unix socket, sends one request line and reads the answer to
// its end.  The floor is a bare echo server on a thread of its own (accept,
// read the line, send it back, close); the status server answers with the
// person's rendering of the real service object's status (on fakes: the
// board, the folder monitors and the process lookup of the service object).
// Both are asked through the same client (AskStatus), in alternating rounds
// so that a busy machine slows both alike; at the end the medians, the 99th
// percentiles and the ratio are printed beside the goals:
//   median round trip at most 1.5 times the echo's;
//   99th percentile under 1 ms.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/owner_posix.h"
#include "control/process_control.h"
#include "harness/service_on_fakes.h"
#include "harness/temp_dir.h"
#include "host/status_server.h"
#include "service/status_text.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr int kIterations = 4000;
const char* const kEchoName = "Floor_UnixSocketEcho";
const char* const kStatusName = "StatusRoundTrip";

cvb::test::TempDir& BenchFolder() {
  static cvb::test::TempDir folder("cvb-bench-status");
  return folder;
}

// The bare echo server: one connection at a time, one line each.
class EchoServer {
 public:
  explicit EchoServer(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    listen_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (bind(listen_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_.get(), 8) != 0) {
      std::perror("echo");
      std::exit(1);
    }
    thread_ = std::thread([this] {
      for (;;) {
        cvb::UniqueFd fd(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd || stop_.load()) return;
        char buffer[256];
        std::string line;
        ssize_t n;
        while ((n = recv(fd.get(), buffer, sizeof buffer, 0)) > 0) {
          line.append(buffer, static_cast<std::size_t>(n));
          if (line.find('\n') != std::string::npos) break;
        }
        (void)send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL);
      }
    });
    path_ = path;
  }
  ~EchoServer() {
    stop_.store(true);
    std::string answer, error;
    (void)cvb::AskStatus(path_, "stop", answer, error);
    thread_.join();
  }

 private:
  cvb::UniqueFd listen_;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The service object on fakes, its folders watched, and its status server.
struct StatusSide {
  StatusSide() {
    service.system_.AddService(cvb::kBackupService, "CvBackup.exe");
    service.system_.StartProcess("CvBackup.exe");
    server = cvb::StartStatusServer(path, "", [this](std::string_view request) {
      if (request != cvb::kStatusTextRequest) return std::string();
      return cvb::StatusText(service.svc_->StatusNow());
    });
  }
  cvb::test::ServiceOn<cvb::test::StillClock> service;
  const std::string path = BenchFolder().Path("status.sock");
  std::unique_ptr<cvb::StatusServer> server;
};

std::map<std::string, std::vector<double>> g_micros;

void RoundTrips(benchmark::State& state, const std::string& path, const char* name) {
  std::string answer, error;
  auto& micros = g_micros[name];
  for (auto _ : state) {
    const auto begin = Clock::now();
    if (cvb::AskStatus(path, cvb::kStatusTextRequest, answer, error) != 0) {
      state.SkipWithError(error.c_str());
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["answer_bytes"] = static_cast<double>(answer.size());
}

void BM_Echo(benchmark::State& state) {
  static EchoServer echo(BenchFolder().Path("echo.sock"));
  RoundTrips(state, BenchFolder().Path("echo.sock"), kEchoName);
}

void BM_Status(benchmark::State& state) {
  static StatusSide side;
  RoundTrips(state, side.path, kStatusName);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  for (int round = 0; round < kRounds; ++round) {
    benchmark::RegisterBenchmark(kEchoName, BM_Echo)->UseRealTime()->Iterations(kIterations);
    benchmark::RegisterBenchmark(kStatusName, BM_Status)->UseRealTime()->Iterations(kIterations);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  const double echo50 = Percentile(g_micros[kEchoName], 0.5);
  const double echo99 = Percentile(g_micros[kEchoName], 0.99);
  const double status50 = Percentile(g_micros[kStatusName], 0.5);
  const double status99 = Percentile(g_micros[kStatusName], 0.99);
  std::printf("\nRound trips over a Unix socket, %d rounds x %d each:\n", kRounds, kIterations);
  std::printf("  floor (bare echo):  median %7.1f us, p99 %7.1f us\n", echo50, echo99);
  std::printf("  status answer:      median %7.1f us, p99 %7.1f us\n", status50, status99);
  std::printf("  status / echo (median): %5.2f (goal: at most 1.50) %s\n",
              echo50 > 0 ? status50 / echo50 : 0.0,
              echo50 > 0 && status50 / echo50 <= 1.5 ? "met" : "MISSED");
  std::printf("  status p99:         %7.1f us (goal: under 1000 us) %s\n", status99,
              status99 < 1000 ? "met" : "MISSED");
  benchmark::Shutdown();
  return 0;
}
