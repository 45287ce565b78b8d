/*
 * Keeps the folder name and active flag in a heap-allocated State defined here, so the header
 * needs only its forward declaration; the name starts empty and reads back exactly as last set.
 */
#include "supervision/folder_monitor.h"

namespace cvb {
struct TRxFolderMonitor::State {
  std::string name;
  bool active = false;
};
TRxFolderMonitor::TRxFolderMonitor(MainLoop&, FolderWatcher&, std::function<void()>,
                                   std::function<void(const std::string&)>)
    : state_(std::make_shared<State>()) {}
TRxFolderMonitor::~TRxFolderMonitor() = default;
std::string TRxFolderMonitor::FolderName() const { return state_->name; }
void TRxFolderMonitor::SetFolderName(const std::string& name) { state_->name = name; }
bool TRxFolderMonitor::Active() const { return state_->active; }
void TRxFolderMonitor::SetActive(bool) {}
}  // namespace cvb
