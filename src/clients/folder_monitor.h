#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace cvb {

class MainLoop;
class FolderWatcher;

// Watches a folder and its whole subtree and hands every change to the main
// loop, one OnChange at a time; changes that come while the handler runs give
// exactly one further OnChange.
//
// FolderName: a different text re-targets a running watch; the same text does
// nothing.  Active: true starts a watch only on an existing directory (an
// empty name, a missing path or a file leave Active false); a watch that the
// system refuses raises to the caller.  A watch whose renewal or wait fails
// ends quietly and Active still reads true.  A failure that escapes OnChange
// goes to `report_failure` and the watch goes on.
//
// Each active monitor has one watch thread.  The main loop and the watcher
// must outlive the monitor; the monitor may be destroyed while its thread is
// blocked, which then ends by itself.
class TRxFolderMonitor {
 public:
  TRxFolderMonitor(MainLoop& loop, FolderWatcher& watcher, std::function<void()> on_change,
                   std::function<void(const std::string&)> report_failure);
  ~TRxFolderMonitor();
  TRxFolderMonitor(const TRxFolderMonitor&) = delete;
  TRxFolderMonitor& operator=(const TRxFolderMonitor&) = delete;

  std::string FolderName() const;
  void SetFolderName(const std::string& name);
  bool Active() const;
  void SetActive(bool active);
  // The system watches the running watch holds; 0 when none runs.
  std::size_t Watches() const;

 private:
  void StartLocked();

  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace cvb
