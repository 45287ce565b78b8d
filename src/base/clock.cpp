#include "base/clock.h"

#include <thread>

namespace cvb {

void StartClockThread(Clock& clock, std::function<void()> body) {
  clock.AttachThread();
  try {
    std::thread([&clock, body = std::move(body)]() mutable {
      try {
        body();
      } catch (...) {
        // A failure that escapes the body ends the thread without a report,
        // and a clock shutdown (tests) unwinds it.
      }
      // Release what the body holds while the thread still counts as
      // attached, so that whoever waits for the detach may destroy it then.
      body = nullptr;
      clock.DetachThread();
    }).detach();
  } catch (...) {
    // No thread could be made: it never takes part.
    clock.DetachThread();
    throw;
  }
}

}  // namespace cvb
