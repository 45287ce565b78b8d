// The status server on its named pipe (under Wine in the tests): answers,
// refusals, and clients that try to hold it up (nothing, garbage, a
// megabyte, never reading); after each, the next client is answered.

#include <windows.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/owner_win.h"
#include "base/wide_win.h"
#include "host/status_server.h"

namespace cvb {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kTimeout{500};

class StatusPipeTest : public ::testing::Test {
 protected:
  void StartServer() {
    StatusServerLimits limits;
    limits.timeout = kTimeout;
    server_ = StartStatusServer(
        path_, "",
        [](std::string_view request) -> std::string {
          if (request == kStatusTextRequest) return "Versão: 1.0.0\n";
          if (request == kStatusJsonRequest) return "{\"version\":\"1.0.0\"}\n";
          return {};
        },
        limits);
  }

  // A raw client; waits for the instance while another client holds it.
  UniqueHandle Connect() {
    const std::wstring name = Widen(path_);
    for (int i = 0; i < 100; ++i) {
      UniqueHandle h(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
      if (h) return h;
      (void)WaitNamedPipeW(name.c_str(), 100);
    }
    ADD_FAILURE() << "cannot connect";
    return UniqueHandle();
  }

  void ExpectAnswered() {
    std::string answer, error;
    EXPECT_EQ(AskStatus(path_, kStatusTextRequest, answer, error, 10s), 0) << error;
    EXPECT_EQ(answer, "Versão: 1.0.0\n");
  }

  const std::string path_ = "\\\\.\\pipe\\cvb-status-test-" + std::to_string(GetCurrentProcessId());
  std::unique_ptr<StatusServer> server_;
};

TEST_F(StatusPipeTest, AnswersTheTextAndTheJsonRequest) {
  StartServer();
  ExpectAnswered();
  std::string answer, error;
  EXPECT_EQ(AskStatus(path_, kStatusJsonRequest, answer, error, 10s), 0) << error;
  EXPECT_EQ(answer, "{\"version\":\"1.0.0\"}\n");
}

TEST_F(StatusPipeTest, NothingListeningMeansTheServiceIsNotRunning) {
  std::string answer, error;
  EXPECT_EQ(AskStatus(path_, kStatusTextRequest, answer, error, 2s), 3);
  EXPECT_NE(error.find("not running"), std::string::npos) << error;
  StartServer();
  server_->Stop();
  server_.reset();
  EXPECT_EQ(AskStatus(path_, kStatusTextRequest, answer, error, 2s), 3) << error;
}

TEST_F(StatusPipeTest, AnUnknownRequestIsRefused) {
  StartServer();
  std::string answer, error;
  EXPECT_EQ(AskStatus(path_, "status please", answer, error, 10s), 1);
  EXPECT_NE(error.find("unknown request"), std::string::npos) << error;
  ExpectAnswered();
}

// A second server on the same name fails: nobody can pose as the service.
TEST_F(StatusPipeTest, ThePipeNameIsTakenOnce) {
  StartServer();
  EXPECT_THROW(StartStatusServer(path_, "", [](std::string_view) { return std::string(); }),
               std::runtime_error);
  ExpectAnswered();
}

struct HostileCase {
  const char* name;
  void (*act)(HANDLE pipe);
};

class HostilePipeClient : public StatusPipeTest,
                          public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostilePipeClient, IsCutOffAndTheNextClientIsAnswered) {
  StartServer();
  UniqueHandle hostile = Connect();
  ASSERT_TRUE(hostile);
  GetParam().act(hostile.get());
  // The honest client waits for the instance at most the hostile one's
  // deadline, then is answered.
  ExpectAnswered();
  ExpectAnswered();
}

void WriteSome(HANDLE pipe, const std::string& bytes) {
  DWORD written = 0;
  (void)WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostilePipeClient,
    ::testing::Values(HostileCase{"SendsNothing", [](HANDLE) {}},
                      HostileCase{"SendsGarbageWithoutLineBreak",
                                  [](HANDLE p) { WriteSome(p, std::string(40, '\x07')); }},
                      HostileCase{"SendsGarbageLine",
                                  [](HANDLE p) { WriteSome(p, std::string("\xff\xfe{\0}\n", 6)); }},
                      HostileCase{"SendsHalfARequest", [](HANDLE p) { WriteSome(p, "stat"); }},
                      HostileCase{"SendsAMegabyte",
                                  [](HANDLE p) {
                                    // From a thread: the write blocks once the pipe is full.
                                    std::thread([p] {
                                      WriteSome(p, std::string(1 << 20, 's'));
                                    }).detach();
                                  }},
                      HostileCase{"AsksAndNeverReads", [](HANDLE p) { WriteSome(p, "status\n"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusPipeTest, StopEndsTheThreadWhileAClientHoldsThePipe) {
  StartServer();
  UniqueHandle idle = Connect();
  ASSERT_TRUE(idle);
  const auto begin = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

}  // namespace
}  // namespace cvb
