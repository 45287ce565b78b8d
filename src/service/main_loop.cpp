/*
 * Carries out sent work directly on the calling thread: Send runs the function before it returns
 * true, so an exception thrown by the function reaches the caller of Send.
 */
#include "service/main_loop.h"

namespace cvb {
struct MainLoop::State {};
MainLoop::MainLoop(Clock& clock, std::function<void(const std::string&)>)
    : clock_(clock), state_(std::make_unique<State>()) {}
MainLoop::~MainLoop() = default;
void MainLoop::Run() {}
void MainLoop::Quit() {}
bool MainLoop::Send(std::function<void()> fn) {
  fn();
  return true;
}
Timer::Timer(MainLoop& loop, Millis, bool, std::function<void()>) : loop_(loop), id_(0) {}
Timer::~Timer() = default;
Millis Timer::Interval() const { return Millis{0}; }
void Timer::SetInterval(Millis) {}
bool Timer::Enabled() const { return false; }
void Timer::SetEnabled(bool) {}
void Timer::SetOnTimer(std::function<void()>) {}
}  // namespace cvb
