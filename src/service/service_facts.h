#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "supervision/fleet_report.h"

namespace cvb {

// What the service notes of its own work for the report to the central
// table: when it started, its last stop for an update, its last nightly
// restart, the polls that carried out restart requests, its last failure.
// Written by the main and nightly threads, read by the poll.
class ServiceFacts {
 public:
  void NoteStart(MonoTime at);
  void NoteUpdateStop(MonoTime at);
  void NoteNightlyRestart(MonoTime at, std::int32_t attempts, std::uint32_t new_pid);
  void NoteRequestsCarriedOut();
  void NoteFailure(const std::string& text);

  // The report's fields these facts fill, as seen at `now` (the processes
  // are left to the caller).
  FleetReport At(MonoTime now) const;

 private:
  mutable std::mutex mutex_;
  std::optional<MonoTime> started_;
  std::optional<MonoTime> update_stop_;
  std::optional<MonoTime> nightly_restart_;
  std::int32_t nightly_attempts_ = 0;
  std::uint32_t nightly_new_pid_ = 0;
  std::uint64_t requests_carried_out_ = 0;
  std::string last_failure_;
};

}  // namespace cvb
