#include "service/clock.h"

#include <thread>

namespace cvb {

void StartClockThread(Clock& clock, std::function<void()> body) {
  clock.AttachThread();
  std::thread([&clock, body = std::move(body)]() mutable {
    try {
      body();
    } catch (...) {
      // A failure that escapes the body ends the thread without a report, and
      // a clock shutdown (tests) unwinds it.
    }
    // Release what the body holds while the thread still counts as attached,
    // so that whoever waits for the detach may destroy it right after.
    body = nullptr;
    clock.DetachThread();
  }).detach();
}

}  // namespace cvb
