#include "clients/mysql_conversation.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace cvb {

namespace {

// The call under way on this thread; the library's wait hook has no other
// way to find it.
thread_local MySqlConversation::Call* current_call = nullptr;

// A stop is noticed within this long of a wait.
constexpr std::chrono::milliseconds kStopCheck{200};

}  // namespace

void MySqlConversation::Stop() {
  stopped_ = true;
  if (NeedsCutter()) cutter_.Stop();
}

void MySqlConversation::LinkOpened(my_socket socket, bool connected) {
  if (NeedsCutter()) cutter_.Adopt(socket, connected);
}

void MySqlConversation::LinkClosed() {
  if (NeedsCutter()) cutter_.Release();
}

void MySqlConversation::Start(std::chrono::milliseconds limit) {
  limit_ = limit;
  left_ = limit;
}

std::string MySqlConversation::OverMessage() const {
  if (stopped_) return "The conversation with the central database was ended by the service's stop";
  return "The central database did not answer within the " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit_).count()) +
         " s a poll may take";
}

MySqlConversation::Call::Call(MySqlConversation& conversation, bool even_when_over)
    : conversation_(conversation), outer_(current_call), start_(conversation.clock_.Now()) {
  const bool over =
      conversation.stopped_ || (conversation.left_ && *conversation.left_ <= Millis::zero());
  if (over && !even_when_over) throw std::runtime_error(conversation.OverMessage());
  if (conversation.left_) {
    deadline_ = start_ + std::max(*conversation.left_, Millis::zero());
    if (outer_ == nullptr && conversation.NeedsCutter()) {
      conversation.cutter_.Arm(std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - start_));
    }
  }
  current_call = this;
}

MySqlConversation::Call::~Call() {
  current_call = outer_;
  if (outer_ == nullptr && deadline_ && conversation_.NeedsCutter()) conversation_.cutter_.Disarm();
  if (conversation_.left_ && outer_ == nullptr)
    *conversation_.left_ -= conversation_.clock_.Now() - start_;
}

std::string MySqlConversation::Call::Failure(const std::string& library_message) const {
  const bool over =
      conversation_.stopped_ || (deadline_ && conversation_.clock_.Now() >= *deadline_);
  return over ? conversation_.OverMessage() : library_message;
}

int MySqlConversation::IoWait(my_socket socket, my_bool is_read, int timeout_ms) {
  const Call* call = current_call;
  // Every call into the library that can wait is made inside a Call (see
  // mysql_client.cpp): a wait outside one has no conversation, and so no
  // platform to wait through, and fails.
  if (call == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The socket is open while the library waits for it.
  call->conversation_.LinkOpened(socket);
  Clock& clock = call->conversation_.clock_;
  const MonoTime start = clock.Now();
  // A time-out of 0 or less: the library waits without a limit of its own.
  std::optional<MonoTime> end;
  if (timeout_ms > 0) end = start + std::chrono::milliseconds(timeout_ms);
  if (call->deadline_) end = end ? std::min(*end, *call->deadline_) : *call->deadline_;
  for (;;) {
    if (call->conversation_.stopped_) return 0;
    std::chrono::milliseconds wait = kStopCheck;
    if (end) {
      const MonoTime now = clock.Now();
      if (now >= *end) return 0;
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*end - now));
    }
    const int rc =
        call->conversation_.sockets_.wait(socket, is_read != 0, static_cast<int>(wait.count()));
    if (rc != 0) return rc;
  }
}

}  // namespace cvb
