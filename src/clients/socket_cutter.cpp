/*
 * Cuts a blocked call's socket once its time is up or a stop has come. Adopt, Arm, Stop and the
 * alarm's Expire each change the state under one mutex and then ask CutIfDueLocked, so socket and
 * reason may come in either order.
 */
#include "clients/socket_cutter.h"

namespace cvb {

SocketCutter::~SocketCutter() {
  alarm_.reset();
  Release();
}

void SocketCutter::Adopt(my_socket socket, bool renew) {
  if (socket == kNone) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!renew && socket == original_ && copy_ != kNone) return;
  if (copy_ != kNone) sockets_.close_copy(copy_);
  original_ = socket;
  copy_ = sockets_.copy(socket);
  cut_ = false;
  CutIfDueLocked();
}

void SocketCutter::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (copy_ != kNone) sockets_.close_copy(copy_);
  copy_ = kNone;
  original_ = kNone;
  cut_ = false;
}

void SocketCutter::Arm(std::chrono::milliseconds left) {
  // Dropped before the mutex is taken: a ring under way needs that mutex, and waiting for it while
  // holding the mutex would deadlock.
  alarm_.reset();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    expired_ = left <= std::chrono::milliseconds::zero();
    CutIfDueLocked();
    if (expired_) return;
  }
  alarm_ = std::make_unique<RealClockAlarm>(left, [this] { Expire(); });
}

void SocketCutter::Disarm() {
  alarm_.reset();  // waits for a ring under way, which takes the mutex
  std::lock_guard<std::mutex> lock(mutex_);
  expired_ = false;
}

void SocketCutter::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  CutIfDueLocked();
}

bool SocketCutter::Cut() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cut_;
}

void SocketCutter::Expire() {
  std::lock_guard<std::mutex> lock(mutex_);
  expired_ = true;
  CutIfDueLocked();
}

void SocketCutter::CutIfDueLocked() {
  // One cut per duplicate: cut_ stays set until Adopt takes a new one or Release.
  if (copy_ == kNone || cut_ || !(stopped_ || expired_)) return;
  sockets_.cut(copy_);
  cut_ = true;
}

}  // namespace cvb
