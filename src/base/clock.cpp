#include "base/clock.h"

#include <utility>

namespace cvb {

namespace {

// A thread attached to `clock` that runs `body`, then `ended` (when given),
// then detaches itself from the clock.
std::thread MakeClockThread(Clock& clock, std::function<void()> body,
                            std::function<void()> ended = {}) {
  clock.AttachThread();
  try {
    return std::thread([&clock, body = std::move(body), ended = std::move(ended)]() mutable {
      try {
        body();
      } catch (...) {
        // A failure that escapes the body ends the thread without a report,
        // and a clock shutdown (tests) unwinds it.
      }
      // Release what the body holds while the thread still counts as
      // attached, so that whoever waits for the detach may destroy it then.
      body = nullptr;
      if (ended) ended();
      clock.DetachThread();
    });
  } catch (...) {
    // No thread could be made: it never takes part.
    clock.DetachThread();
    throw;
  }
}

}  // namespace

void StartClockThread(Clock& clock, std::function<void()> body) {
  MakeClockThread(clock, std::move(body)).detach();
}

ClockThread::ClockThread(Clock& clock, std::function<void()> body)
    : clock_(clock), thread_(MakeClockThread(clock, std::move(body), [this] {
        try {
          clock_.Update([this] { done_ = true; });
        } catch (...) {
          // The clock was shut down (tests): the owner's wait has ended too.
        }
      })) {}

void ClockThread::Join() {
  if (!thread_.joinable()) return;
  try {
    clock_.WaitUntil([this] { return done_; }, std::nullopt);
  } catch (...) {
    // The clock was shut down (tests): the thread is unwinding on its own.
  }
  thread_.join();
}

}  // namespace cvb
