/*
 * Carries out the steps of a scenario over an abstract installation and holds the polling that its
 * waits share. Starting goes siblings first, then the service with its first log line, then the
 * folder watches, and stops at the first fatal failure. Later waits poll the log, the command
 * record or a process id through WaitUntil, while the settling functions compare snapshots taken
 * before and after a quiet period.
 */
#include "scenario/driver.h"

#include <thread>

#include <gtest/gtest.h>

namespace cvb::test {

using namespace std::chrono_literals;

std::size_t CrLfLines(const std::string& text) {
  std::size_t n = 0;
  // A last line still being written is not counted: "a\r\nb" gives 1.
  for (auto p = text.find("\r\n"); p != std::string::npos; p = text.find("\r\n", p + 2)) ++n;
  return n;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it is tested at least once even with a zero
  // limit, and once more after the last sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

Tally BackupCommands(std::size_t stops, std::size_t starts) {
  Tally t;
  if (stops > 0) t[kStopBackup] = stops;
  if (starts > 0) t[kStartBackup] = starts;
  return t;
}

void Scenario::StartAll() {
  p_.StartSibling(Sibling::kBackup);
  p_.StartSibling(Sibling::kServer);
  // A fatal assertion only leaves the function it stands in, so each step's failure has to be
  // looked up here before the next one.
  if (testing::Test::HasFatalFailure()) return;
  StartTheService();
  if (testing::Test::HasFatalFailure()) return;
  WaitForWatches();
}

void Scenario::StartTheService() {
  p_.StartTheService();
  if (testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(WaitForLog(1, 2 * p_.Slack())) << "no first log line; " << p_.Diagnostics();
}

void Scenario::WaitForWatches() {
  ASSERT_TRUE(WaitUntil([&] { return p_.WatchesInPlace(); }, 2 * p_.Slack()))
      << "the service does not watch both folders";
}

std::chrono::milliseconds Scenario::Within(long long service_ms) const {
  return Real(service_ms) + p_.Slack();
}

bool Scenario::WaitForLog(std::size_t lines, std::chrono::milliseconds limit) const {
  return WaitUntil([&] { return CrLfLines(p_.LogText()) >= lines; }, limit);
}

bool Scenario::WaitForCommands(std::size_t commands, std::chrono::milliseconds limit) const {
  return WaitUntil([&] { return p_.Commands().size() >= commands; }, limit);
}

bool Scenario::WaitForNewSibling(Sibling sibling, Pid old, std::chrono::milliseconds limit) const {
  return WaitUntil(
      [&] {
        const Pid pid = p_.SiblingPid(sibling);
        return pid != 0 && pid != old;
      },
      limit);
}

void Scenario::Settle(std::chrono::milliseconds quiet) const {
  const auto limit = std::chrono::steady_clock::now() + 10min;
  for (;;) {
    const std::string log = p_.LogText();
    const auto commands = p_.Commands();
    std::this_thread::sleep_for(quiet);
    // A change restarts the wait with fresh snapshots, so the quiet time must pass in one piece.
    if (p_.LogText() == log && p_.Commands() == commands) return;
    if (std::chrono::steady_clock::now() >= limit) {
      ADD_FAILURE() << "the installation does not settle: " << testing::PrintToString(Log());
      return;
    }
  }
}

void Scenario::SettleRunning(std::chrono::milliseconds quiet) const {
  const auto limit = std::chrono::steady_clock::now() + 2min;
  do {
    // An old id of 0 accepts whichever process runs.
    EXPECT_TRUE(WaitForNewSibling(Sibling::kBackup, 0, 60s))
        << "the backup service does not run again";
    // The service may have gone down during the quiet time, hence another round.
    Settle(quiet);
  } while (p_.SiblingPid(Sibling::kBackup) == 0 && std::chrono::steady_clock::now() < limit);
}

void Scenario::SettleRunningFor(long long service_ms) const {
  SettleRunning(Real(service_ms) + p_.QuietMargin());
}

}  // namespace cvb::test
