// A status answer's round trip over the named pipe beside its floor, in the
// same run (Windows; run under the 32-bit Wine here): a client opens the pipe, sends
// one request line and reads the answer to its end.  The floor is a bare echo
// on a pipe made the same way (one instance, message mode, remote clients
// rejected), served on a thread of its own: connect, read the line, write it
// back, wait for the client's close, disconnect.  The status server answers
// with the person's rendering of the real service object's status (on fakes:
// the board, the folder monitors and the process lookup of the service
// object).  Both are asked through the same client (AskStatus), in
// alternating rounds so that a busy machine slows both alike; at the end the
// medians, the 99th percentiles and the ratio are printed beside the goal:
//   median round trip at most 1.5 times the echo's.
//
//   status_pipe_win.exe [iterations per round]     (default 400, 5 rounds)
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/wide_win.h"
#include "control/process_control.h"
#include "harness/service_on_fakes.h"
#include "host/status_server.h"
#include "service/status_text.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;

std::string PipePath(const char* what) {
  return "\\\\.\\pipe\\cvb-bench-" + std::string(what) + "-" +
         std::to_string(GetCurrentProcessId());
}

// The bare echo: one connection at a time, one line each.
class EchoPipe {
 public:
  explicit EchoPipe(std::string path) : path_(std::move(path)) {
    pipe_ = CreateNamedPipeW(
        cvb::Widen(path_).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096,
        64, 0, nullptr);
    if (pipe_ == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "echo pipe: error %lu\n", GetLastError());
      std::exit(1);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoPipe() {
    stop_.store(true);
    std::string answer, error;
    (void)cvb::AskStatus(path_, "stop", answer, error);
    thread_.join();
    CloseHandle(pipe_);
  }
  const std::string& path() const { return path_; }

 private:
  void Run() {
    for (;;) {
      if (!ConnectNamedPipe(pipe_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
      std::string line;
      char buffer[256];
      DWORD n = 0;
      while (line.find('\n') == std::string::npos) {
        const BOOL ok = ReadFile(pipe_, buffer, sizeof buffer, &n, nullptr);
        if (!ok && GetLastError() != ERROR_MORE_DATA) break;
        line.append(buffer, n);
      }
      DWORD written = 0;
      (void)WriteFile(pipe_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
      // The client reads the message and closes its end.
      while (ReadFile(pipe_, buffer, sizeof buffer, &n, nullptr)) {
      }
      DisconnectNamedPipe(pipe_);
      if (stop_.load()) return;
    }
  }

  std::string path_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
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
  const std::string path = PipePath("status");
  std::unique_ptr<cvb::StatusServer> server;
};

bool RoundTrips(const std::string& path, int n, std::vector<double>& micros,
                std::size_t& answer_bytes) {
  std::string answer, error;
  for (int i = 0; i < n; ++i) {
    const auto begin = Clock::now();
    if (cvb::AskStatus(path, cvb::kStatusTextRequest, answer, error) != 0) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
      return false;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  answer_bytes = answer.size();
  return true;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 400;
  EchoPipe echo(PipePath("echo"));
  StatusSide status;
  std::vector<double> echo_us, status_us;
  std::size_t echo_bytes = 0, status_bytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    if (!RoundTrips(echo.path(), iterations, echo_us, echo_bytes) ||
        !RoundTrips(status.path, iterations, status_us, status_bytes)) {
      return 1;
    }
  }
  const double echo50 = Percentile(echo_us, 0.5);
  const double echo99 = Percentile(echo_us, 0.99);
  const double status50 = Percentile(status_us, 0.5);
  const double status99 = Percentile(status_us, 0.99);
  const double ratio = echo50 > 0 ? status50 / echo50 : 0.0;
  std::printf("Round trips over a named pipe, %d rounds x %d each:\n", kRounds, iterations);
  std::printf("  floor (bare echo):  median %7.1f us, p99 %7.1f us (%zu bytes)\n", echo50, echo99,
              echo_bytes);
  std::printf("  status answer:      median %7.1f us, p99 %7.1f us (%zu bytes)\n", status50,
              status99, status_bytes);
  std::printf("  status / echo (median): %5.2f (goal: at most 1.50) %s\n", ratio,
              echo50 > 0 && ratio <= 1.5 ? "met" : "MISSED");
  return 0;
}
