#include "service/clock.h"

#include <thread>

namespace cvb {
void StartClockThread(Clock& clock, std::function<void()> body) {
  clock.AttachThread();
  std::thread([&clock, body = std::move(body)] {
    try {
      body();
    } catch (const ClockShutdown&) {
    }
    clock.DetachThread();
  }).detach();
}
}  // namespace cvb
