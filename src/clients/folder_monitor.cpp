#include "clients/folder_monitor.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "base/main_loop.h"
#include "clients/folder_watcher.h"

namespace cvb {

namespace {

// One running watch and its thread.  Ending it (a new folder, Active false,
// the monitor destroyed) marks it cancelled and cancels the system watch; the
// thread then leaves on its own.
struct Session {
  explicit Session(std::unique_ptr<DirectoryWatch> w) : watch(std::move(w)) {}
  std::unique_ptr<DirectoryWatch> watch;
  std::atomic<bool> cancelled{false};

  void End() {
    cancelled.store(true);
    watch->Cancel();
  }
};

}  // namespace

// Shared by the monitor and its watch threads, so that a thread still blocked
// in its wait when the monitor is destroyed never touches freed memory.
struct TRxFolderMonitor::State {
  State(MainLoop& l, FolderWatcher& w, std::function<void()> change,
        std::function<void(const std::string&)> report)
      : loop(l), watcher(w), on_change(std::move(change)), report_failure(std::move(report)) {}

  MainLoop& loop;
  FolderWatcher& watcher;
  const std::function<void()> on_change;
  const std::function<void(const std::string&)> report_failure;

  // Serialises the setters, which may block while a large tree is walked.
  std::mutex control;
  // Guards the fields below, which the watch threads read.
  mutable std::mutex mutex;
  std::string name;
  bool active = false;
  bool closed = false;  // the monitor has been destroyed
  std::shared_ptr<Session> session;
  // Watch threads still running; guarded by the clock's wait lock.
  int threads = 0;

  // Runs on the main thread for one change.  A failure that escapes the
  // handler is reported as a failure of a timer handler is, and the watch
  // goes on: ending it would silently stop every later update.
  static void Deliver(State& st, const std::shared_ptr<Session>& s) {
    {
      std::lock_guard<std::mutex> lock(st.mutex);
      if (st.closed || s->cancelled.load()) return;
    }
    std::string failure;
    try {
      st.on_change();
      return;
    } catch (const ClockShutdown&) {
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "Unknown failure in the folder change handler";
    }
    try {
      st.report_failure(failure);
    } catch (...) {
      // Nothing is left to report to.
    }
  }

  // The watch thread: waits for a change, hands it to the main thread and
  // waits for the handler, then renews the watch.  Whatever changed while the
  // handler ran is held by the system watch and gives exactly one more event.
  static void Run(std::shared_ptr<State> st, std::shared_ptr<Session> s) {
    Watch(st, s);
    // Let go of the system watch before the monitor may go away; then tell
    // a monitor that waits in its destructor that this thread is done.
    s.reset();
    try {
      st->loop.clock().Update([&] { --st->threads; });
    } catch (...) {
      // The clock was shut down: nobody is left waiting.
    }
  }

  static void Watch(const std::shared_ptr<State>& st, const std::shared_ptr<Session>& s) {
    for (;;) {
      bool changed = false;
      try {
        changed = s->watch->WaitForChange();
      } catch (...) {
        return;  // waiting failed (or the clock was shut down): the watch ends quietly
      }
      if (!changed || s->cancelled.load()) return;
      try {
        if (!st->loop.Send([st, s] { Deliver(*st, s); })) return;
      } catch (...) {
        // Deliver reports the handler's failures itself; whatever else comes
        // back (the clock shut down) ends the watch only when it was ended.
        if (s->cancelled.load()) return;
      }
    }
  }
};

TRxFolderMonitor::TRxFolderMonitor(MainLoop& loop, FolderWatcher& watcher,
                                   std::function<void()> on_change,
                                   std::function<void(const std::string&)> report_failure)
    : state_(std::make_shared<State>(loop, watcher, std::move(on_change),
                                     std::move(report_failure))) {}

// Ends the watch and waits until every watch thread has let go of the loop
// and the watcher, so that neither is touched after the monitor is gone.  A
// thread that is handing a change to the loop is waited for: the loop must be
// running or have quit.
TRxFolderMonitor::~TRxFolderMonitor() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closed = true;
    session = std::move(state_->session);
  }
  if (session) session->End();
  session.reset();
  State& st = *state_;
  try {
    st.loop.clock().WaitUntil([&st] { return st.threads == 0; }, std::nullopt);
  } catch (...) {
    // The clock was shut down: the threads are unwinding on their own.
  }
}

std::string TRxFolderMonitor::FolderName() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->name;
}

bool TRxFolderMonitor::Active() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->active;
}

std::size_t TRxFolderMonitor::Watches() const {
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    session = state_->session;
  }
  if (!session || session->cancelled.load()) return 0;
  return session->watch->WatchCount();
}

void TRxFolderMonitor::SetFolderName(const std::string& name) {
  std::lock_guard<std::mutex> control(state_->control);
  std::shared_ptr<Session> old;
  bool was_active = false;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (name == state_->name) return;
    state_->name = name;
    was_active = state_->active;
    state_->active = false;
    old = std::move(state_->session);
  }
  if (old) old->End();
  // A running watch moves to the new folder, under the same rules as Active.
  if (was_active) StartLocked();
}

void TRxFolderMonitor::SetActive(bool active) {
  std::lock_guard<std::mutex> control(state_->control);
  std::shared_ptr<Session> old;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (active == state_->active) return;
    if (!active) {
      state_->active = false;
      old = std::move(state_->session);
    }
  }
  if (old) old->End();
  if (active) StartLocked();
}

// Starts a watch on the folder when it names an existing directory; an empty
// name, a missing path or a file does nothing.  A refused watch raises and
// Active stays false.  Called with `control` held.
void TRxFolderMonitor::StartLocked() {
  const std::shared_ptr<State>& st = state_;
  const std::string name = FolderName();
  if (name.empty() || !st->watcher.IsDirectory(name)) return;
  auto session = std::make_shared<Session>(st->watcher.Watch(name));
  {
    std::lock_guard<std::mutex> lock(st->mutex);
    st->active = true;
    st->session = session;
  }
  st->loop.clock().Update([&] { ++st->threads; });
  StartClockThread(st->loop.clock(),
                   [st, session]() mutable { State::Run(std::move(st), std::move(session)); });
}

}  // namespace cvb
