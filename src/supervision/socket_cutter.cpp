/*
 * Cuts a socket, through a private copy, once a deadline passes or Stop() is called. Adopt, Arm
 * and Stop cut at once when that is already due; otherwise a watcher thread, started by the first
 * adoption, sleeps until the deadline. One mutex guards all the shared state.
 */
#include "supervision/socket_cutter.h"

#include "supervision/socket_wait.h"

namespace cvb {

SocketCutter::~SocketCutter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  // Join outside the lock: Watch() must retake the mutex to see ending_ and leave.
  if (watcher_.joinable()) watcher_.join();
  Release();
}

void SocketCutter::Adopt(my_socket socket) {
  if (socket == kNone) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (socket == original_ && copy_ != kNone) return;
  if (copy_ != kNone) CloseSocketCopy(copy_);
  original_ = socket;
  copy_ = CopySocket(socket);
  cut_ = false;
  if (!watcher_.joinable()) watcher_ = std::thread([this] { Watch(); });
  // Stop() outlasts Release(), so a socket adopted afterwards is cut here immediately.
  CutIfDueLocked();
  changed_.notify_all();
}

void SocketCutter::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (copy_ != kNone) CloseSocketCopy(copy_);
  copy_ = kNone;
  original_ = kNone;
  cut_ = false;
}

void SocketCutter::Arm(SteadyClock::time_point deadline) {
  std::lock_guard<std::mutex> lock(mutex_);
  deadline_ = deadline;
  CutIfDueLocked();
  changed_.notify_all();
}

void SocketCutter::Disarm() {
  std::lock_guard<std::mutex> lock(mutex_);
  deadline_.reset();
  changed_.notify_all();
}

void SocketCutter::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  CutIfDueLocked();
  changed_.notify_all();
}

bool SocketCutter::Cut() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cut_;
}

void SocketCutter::CutIfDueLocked() {
  if (copy_ == kNone || cut_) return;
  if (stopped_ || (deadline_ && SteadyClock::now() >= *deadline_)) {
    CutSocket(copy_);
    cut_ = true;
  }
}

void SocketCutter::Watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!ending_) {
    CutIfDueLocked();
    // After a cut the deadline lies in the past, and wait_until would return at once and spin;
    // wait for a notification instead.
    if (deadline_ && copy_ != kNone && !cut_) {
      changed_.wait_until(lock, *deadline_);
    } else {
      changed_.wait(lock);
    }
  }
}

}  // namespace cvb
