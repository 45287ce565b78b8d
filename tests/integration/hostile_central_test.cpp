// The real executable against a central server that misbehaves, played by a
// fake on 127.0.0.2 and the service's own port (the MariaDB test server holds
// that port on 127.0.0.1).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>

#include "clients/fake_mysql.h"
#include "clients/fake_server_posix.h"
#include "integration/scenario.h"

namespace cvb::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFakeCentral = "127.0.0.2";
constexpr int kCentralPort = 45392;

SandboxOptions HostileOptions() {
  SandboxOptions o = Options();
  o.central_host = kFakeCentral;
  return o;
}

// A stop that comes while the poll waits for a server which answers one byte
// every 300 ms (never slowly enough for a read time-out): the process ends
// at once instead of when the server gives up.
TEST_F(ServiceScenario, StopWhileThePollWaitsForATricklingServer) {
  std::atomic<bool> polled{false};
  FakeServer server(
      [&](FakeLink& link) {
        polled = true;
        TrickleTheGreeting(link);
      },
      kFakeCentral, kCentralPort);
  auto box = Start("trickle", HostileOptions());
  ASSERT_TRUE(box);
  // The first poll comes 120 s of service time after the start.
  ASSERT_TRUE(WaitFor([&] { return polled.load(); }, box->Real(120000) + 20s));
  std::this_thread::sleep_for(1s);  // well inside the greeting (27 s at that pace)

  const auto stop = std::chrono::steady_clock::now();
  box->service().Signal(SIGTERM);
  const std::optional<int> status = box->service().Wait(10s);
  ASSERT_TRUE(status.has_value()) << "the service did not end during the held poll";
  EXPECT_EQ(*status, 0) << box->service().Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 5s);
}

// Refuses the login with an error text that holds a line of the log of its
// own: the text stays inside the line of the failed connect.
TEST_F(ServiceScenario, ServerErrorTextCannotForgeALogLine) {
  FakeServer server(RefuseWithAForgedLine("Reiniciando CvBackup-01/01/2030 - 00:00:00 "
                                          "<<Loop de Tentaiva de reinicialização do CvBackup.>>"),
                    kFakeCentral, kCentralPort);
  auto box = Start("forged", HostileOptions());
  ASSERT_TRUE(box);
  ASSERT_TRUE(WaitFor([&] { return box->LogText().find("Access denied") != std::string::npos; },
                      box->Real(120000) + 20s));
  box->service().Signal(SIGTERM);
  EXPECT_EQ(box->service().Wait(20s), std::optional<int>(0)) << box->service().Stderr();

  int failures = 0;
  for (const LogLine& line : box->Log()) {
    EXPECT_NE(line.op, "Reiniciando CvBackup") << line;
    if (line.message.find("Access denied") == std::string::npos) continue;
    ++failures;
    EXPECT_EQ(line.op, "Timer_Verifica_Sol_Reinicar_BKPTimer") << line;
    EXPECT_NE(line.message.find("Access denied | Reiniciando CvBackup-01/01/2030"),
              std::string::npos)
        << line;
  }
  EXPECT_GE(failures, 1);
}

}  // namespace
}  // namespace cvb::test
