// The status server on Windows: a named pipe in message mode, one instance,
// its DACL for SYSTEM and Administrators alone, remote clients rejected, the
// name taken first (a pipe of that name made by anyone else makes the start
// of the server fail, so that no one can pose as the service).  Its own
// thread serves one client at a time with a deadline for the whole exchange
// and a size limit on the request; it waits in the kernel while nobody asks.
// Others wait for the instance (ERROR_PIPE_BUSY) at most a deadline each.

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/identity.h"
#include "base/owner_win.h"
#include "base/wide_win.h"
#include "host/status_server.h"

namespace cvb {

namespace {

using SteadyClock = std::chrono::steady_clock;

const std::wstring kDefaultPipe = L"\\\\.\\pipe\\" + Widen(kServiceName) + L".status";
constexpr DWORD kOutBuffer = 64 * 1024;

std::wstring PipeName(const std::string& path) {
  return path.empty() ? std::wstring(kDefaultPipe) : Widen(path);
}

std::string Failure(const std::string& what, DWORD code) {
  return what + ": " + WindowsErrorText(code);
}

class WinStatusServer : public StatusServer {
 public:
  WinStatusServer(const std::string& path, StatusAnswer answer, StatusServerLimits limits)
      : answer_(std::move(answer)), limits_(limits) {
    // SYSTEM and the Administrators group, full access; nothing inherited.
    LocalMemory<void> descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:P(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1, descriptor.put(), nullptr)) {
      throw std::runtime_error(Failure("Cannot make the status pipe's DACL", GetLastError()));
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    pipe_.reset(CreateNamedPipeW(
        PipeName(path).c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        kOutBuffer, static_cast<DWORD>(limits_.max_request), 0, &attributes));
    const DWORD error = GetLastError();
    if (!pipe_) {
      throw std::runtime_error(Failure("Cannot open the status pipe", error));
    }
    stop_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    io_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop_ || !io_) {
      throw std::runtime_error(Failure("Cannot make the status pipe's events", GetLastError()));
    }
    thread_ = std::thread([this] { Run(); });
  }

  ~WinStatusServer() override { Stop(); }

  void Stop() override {
    if (!thread_.joinable()) return;
    SetEvent(stop_.get());
    thread_.join();
  }

 private:
  enum class Wait { kDone, kTimedOut, kStopped, kFailed };

  // Waits for the overlapped operation on the pipe until `deadline` (none:
  // INFINITE) or the stop; an unfinished operation is cancelled.
  Wait Finish(OVERLAPPED& ov, BOOL started, DWORD& bytes,
              std::optional<SteadyClock::time_point> deadline) {
    if (!started && GetLastError() != ERROR_IO_PENDING) {
      return GetLastError() == ERROR_MORE_DATA ? Wait::kDone : Wait::kFailed;
    }
    DWORD wait_ms = INFINITE;
    if (deadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      wait_ms = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
    }
    const HANDLE events[] = {ov.hEvent, stop_.get()};
    const DWORD which = WaitForMultipleObjects(2, events, FALSE, wait_ms);
    if (which != WAIT_OBJECT_0) {
      CancelIoEx(pipe_.get(), &ov);
      (void)GetOverlappedResult(pipe_.get(), &ov, &bytes, TRUE);
      return which == WAIT_OBJECT_0 + 1 ? Wait::kStopped : Wait::kTimedOut;
    }
    if (GetOverlappedResult(pipe_.get(), &ov, &bytes, FALSE)) return Wait::kDone;
    return GetLastError() == ERROR_MORE_DATA ? Wait::kDone : Wait::kFailed;
  }

  void Run() {
    for (;;) {
      OVERLAPPED ov{};
      ov.hEvent = io_.get();
      ResetEvent(io_.get());
      DWORD bytes = 0;
      const BOOL connected = ConnectNamedPipe(pipe_.get(), &ov);
      Wait w = Wait::kDone;
      if (!connected && GetLastError() != ERROR_PIPE_CONNECTED) {
        w = Finish(ov, FALSE, bytes, std::nullopt);
      }
      if (w == Wait::kStopped) return;
      if (w == Wait::kDone) Serve();
      DisconnectNamedPipe(pipe_.get());
      if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) return;
    }
  }

  // One client: its request, the answer, and the client's own close (so that
  // the answer is not discarded by the disconnection), all by the deadline.
  void Serve() {
    const auto deadline = SteadyClock::now() + limits_.timeout;
    std::string request;
    std::size_t end = std::string::npos;
    while (end == std::string::npos) {
      char buffer[256];
      const DWORD room = static_cast<DWORD>(
          std::min<std::size_t>(sizeof buffer, limits_.max_request - request.size()));
      if (room == 0) return;  // too long
      OVERLAPPED ov{};
      ov.hEvent = io_.get();
      ResetEvent(io_.get());
      DWORD bytes = 0;
      const BOOL started = ReadFile(pipe_.get(), buffer, room, nullptr, &ov);
      if (Finish(ov, started, bytes, deadline) != Wait::kDone || bytes == 0) return;
      request.append(buffer, bytes);
      end = request.find('\n');
    }
    std::string_view line(request.data(), end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string answer = answer_(line);
    if (answer.empty()) answer = std::string(kStatusRefusal) + "unknown request\n";
    OVERLAPPED ov{};
    ov.hEvent = io_.get();
    ResetEvent(io_.get());
    DWORD bytes = 0;
    const BOOL started =
        WriteFile(pipe_.get(), answer.data(), static_cast<DWORD>(answer.size()), nullptr, &ov);
    if (Finish(ov, started, bytes, deadline) != Wait::kDone) return;
    // The client reads the message and closes its end: the read below ends
    // then (broken pipe), or at the deadline.
    char rest[64];
    for (;;) {
      OVERLAPPED wait_ov{};
      wait_ov.hEvent = io_.get();
      ResetEvent(io_.get());
      const BOOL read = ReadFile(pipe_.get(), rest, sizeof rest, nullptr, &wait_ov);
      if (Finish(wait_ov, read, bytes, deadline) != Wait::kDone) return;
    }
  }

  const StatusAnswer answer_;
  const StatusServerLimits limits_;
  UniqueHandle pipe_;
  UniqueHandle stop_;
  UniqueHandle io_;
  std::thread thread_;
};

}  // namespace

std::string StatusChannelPath() {
  const wchar_t* path = _wgetenv(Widen(kStatusSocketEnvironment).c_str());
  return path != nullptr && *path != L'\0' ? Narrow(path) : Narrow(kDefaultPipe);
}

std::unique_ptr<StatusServer> StartStatusServer(const std::string& path, const std::string&,
                                                StatusAnswer answer, StatusServerLimits limits) {
  return std::make_unique<WinStatusServer>(path, std::move(answer), limits);
}

int AskStatus(const std::string& path, std::string_view request, std::string& answer,
              std::string& error, std::chrono::milliseconds timeout) {
  answer.clear();
  const std::wstring name = PipeName(path);
  const auto deadline = SteadyClock::now() + timeout;
  UniqueHandle pipe;
  for (;;) {
    // Identification only: a process posing as the service cannot act as us.
    pipe.reset(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) break;
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) {
      error = "The service is not running: nothing answers at \"" + path + "\"";
      return 3;
    }
    if (code == ERROR_ACCESS_DENIED) {
      error = "Permission denied at \"" + path + "\": the status is for SYSTEM and Administrators";
      return 1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (code != ERROR_PIPE_BUSY || left.count() <= 0) {
      error = code == ERROR_PIPE_BUSY
                  ? std::string("The service did not answer in time")
                  : Failure("Cannot reach the service at \"" + path + "\"", code);
      return 1;
    }
    (void)WaitNamedPipeW(name.c_str(), static_cast<DWORD>(left.count()));
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  (void)SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);
  const std::string line = std::string(request) + "\n";
  DWORD written = 0;
  if (!WriteFile(pipe.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) {
    error = Failure("Cannot ask the service", GetLastError());
    return 1;
  }
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    const BOOL ok = ReadFile(pipe.get(), buffer, sizeof buffer, &got, nullptr);
    answer.append(buffer, got);
    if (ok) break;
    if (GetLastError() == ERROR_MORE_DATA) continue;
    error = Failure("Cannot read the service's answer", GetLastError());
    answer.clear();
    return 1;
  }
  return SettleStatusAnswer(answer, error);
}

}  // namespace cvb
