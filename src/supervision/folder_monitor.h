#pragma once

#include <functional>
#include <memory>
#include <string>

namespace cvb {

class MainLoop;
class FolderWatcher;

// Watches a folder and its whole subtree and hands every change to the main
// loop, one OnChange at a time; changes that come while the handler runs give
// exactly one further OnChange.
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

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace cvb
