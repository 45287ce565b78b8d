#include "host/service_controls_win.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace cvb {
namespace {

struct Seen {
  DWORD state;
  DWORD controls;
};

bool operator==(const Seen& a, const Seen& b) {
  return a.state == b.state && a.controls == b.controls;
}

void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{state " << s.state << ", controls " << s.controls << "}";
}

class ServiceControlsTest : public ::testing::Test {
 protected:
  ServiceControls controls{[this](const SERVICE_STATUS& s) {
    statuses.push_back(s);
    seen.push_back({s.dwCurrentState, s.dwControlsAccepted});
  }};
  std::vector<SERVICE_STATUS> statuses;
  std::vector<Seen> seen;
};

constexpr DWORD kAll = 7;

TEST_F(ServiceControlsTest, StartPendingAcceptsNothingRunningAcceptsStopPauseShutdown) {
  controls.ReportStartPending();
  controls.ReportRunning();
  EXPECT_EQ(seen, (std::vector<Seen>{{SERVICE_START_PENDING, 0}, {SERVICE_RUNNING, kAll}}));
  for (const SERVICE_STATUS& s : statuses) {
    EXPECT_EQ(s.dwServiceType, 0x110u);
    EXPECT_EQ(s.dwWaitHint, 5000u);
    EXPECT_EQ(s.dwWin32ExitCode, 0u);
    EXPECT_EQ(s.dwServiceSpecificExitCode, 0u);
  }
}

// A stop after a normal run carries no error; a start that failed carries
// ERROR_SERVICE_SPECIFIC_ERROR and the program's code, so that the service
// manager counts it as a failure and its recovery restarts the service.
TEST_F(ServiceControlsTest, AFailedStartStopsWithTheServiceSpecificExitCode) {
  controls.ReportStartPending();
  controls.ReportStopped();
  controls.ReportStartPending();
  controls.ReportStartFailed();
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses[1].dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(statuses[1].dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(statuses[1].dwServiceSpecificExitCode, 0u);
  EXPECT_EQ(statuses[3].dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(statuses[3].dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(statuses[3].dwServiceSpecificExitCode, ServiceControls::kStartFailedExitCode);
  EXPECT_NE(ServiceControls::kStartFailedExitCode, 0u);
  EXPECT_EQ(statuses[3].dwCheckPoint, 0u);
}

// Every code the handler can be given, in one queue, as the control handler
// queues them: pause, continue, interrogate and unknown codes are answered in
// order; shutdown ends the requests like a stop (it cannot be delivered under
// Wine, so this is its test).
TEST_F(ServiceControlsTest, RequestsAreAnsweredInOrderUntilShutdown) {
  controls.ReportRunning();
  controls.Controller(SERVICE_CONTROL_PAUSE);
  controls.Controller(SERVICE_CONTROL_INTERROGATE);
  controls.Controller(200);  // a user-defined code
  controls.Controller(SERVICE_CONTROL_PARAMCHANGE);
  controls.Controller(SERVICE_CONTROL_CONTINUE);
  controls.Controller(SERVICE_CONTROL_SHUTDOWN);
  controls.Controller(SERVICE_CONTROL_PAUSE);  // after the end: never answered
  controls.HandleRequests();
  EXPECT_EQ(seen, (std::vector<Seen>{{SERVICE_RUNNING, kAll},
                                     {SERVICE_PAUSE_PENDING, kAll},
                                     {SERVICE_PAUSED, kAll},
                                     {SERVICE_PAUSED, kAll},
                                     {SERVICE_CONTINUE_PENDING, kAll},
                                     {SERVICE_RUNNING, kAll},
                                     {SERVICE_STOP_PENDING, kAll}}));
}

TEST_F(ServiceControlsTest, StopFromAnotherThreadEndsTheRequests) {
  controls.ReportRunning();
  std::thread dispatcher([this] { controls.Controller(SERVICE_CONTROL_STOP); });
  controls.HandleRequests();
  dispatcher.join();
  controls.ReportStopped();
  EXPECT_EQ(seen,
            (std::vector<Seen>{
                {SERVICE_RUNNING, kAll}, {SERVICE_STOP_PENDING, kAll}, {SERVICE_STOPPED, kAll}}));
  EXPECT_EQ(statuses.back().dwWin32ExitCode, 0u);
  EXPECT_EQ(statuses.back().dwCheckPoint, 0u);
}

}  // namespace
}  // namespace cvb
