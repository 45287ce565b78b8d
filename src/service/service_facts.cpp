/*
 * Stores when events happened and turns them into ages only when a report is built. The Note calls
 * overwrite the earlier value, except the request count, which adds up. Writers and At() share one
 * mutex, so a report never pairs one nightly restart's attempts with another's process id.
 */
#include "service/service_facts.h"

namespace cvb {

void ServiceFacts::NoteStart(MonoTime at) {
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = at;
}

void ServiceFacts::NoteUpdateStop(MonoTime at) {
  std::lock_guard<std::mutex> lock(mutex_);
  update_stop_ = at;
}

void ServiceFacts::NoteNightlyRestart(MonoTime at, std::int32_t attempts, std::uint32_t new_pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  nightly_restart_ = at;
  nightly_attempts_ = attempts;
  nightly_new_pid_ = new_pid;
}

void ServiceFacts::NoteRequestsCarriedOut() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++requests_carried_out_;
}

void ServiceFacts::NoteFailure(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  last_failure_ = text;
}

FleetReport ServiceFacts::At(MonoTime now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  FleetReport r;
  // A poll before the start handler ran counts from now.
  r.since_start = started_ ? now - *started_ : Millis{0};
  if (update_stop_) r.since_update_stop = now - *update_stop_;
  // Until a nightly restart is noted, its three report fields keep the defaults FleetReport gives
  // them.
  if (nightly_restart_) {
    r.since_nightly_restart = now - *nightly_restart_;
    r.nightly_attempts = nightly_attempts_;
    r.nightly_new_pid = nightly_new_pid_;
  }
  r.requests_carried_out = requests_carried_out_;
  r.last_failure = last_failure_;
  return r;
}

}  // namespace cvb
