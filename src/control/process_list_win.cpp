// The process list on Windows: a Toolhelp snapshot per walk
// (CreateToolhelp32Snapshot, Process32FirstW, Process32NextW), in the
// snapshot's own order.  The image name is the entry's szExeFile up to its
// first NUL, at most MAX_PATH (260) characters, as UTF-8: the executable's
// file name.  A snapshot that cannot be taken, or whose first entry cannot be
// read, visits nothing; the snapshot is closed on every path.
//
// Look() keeps the base walk: reading one process by its id
// (QueryFullProcessImageNameW) gives the path the process was started from,
// which is not always the name the snapshot lists, so it would not be the
// same answer.
//
// A process is privileged when its token user is a service account or the
// account a sibling service is configured to run as (process_account_win.h).
#include <windows.h>

#include <tlhelp32.h>

#include <cwchar>
#include <string>
#include <vector>

#include "base/owner_win.h"
#include "base/wide_win.h"
#include "control/process_account_win.h"
#include "control/process_control.h"
#include "control/process_list.h"

namespace cvb {

namespace {

class ToolhelpProcessList : public ProcessList {
 public:
  void Walk(const std::function<bool(std::uint32_t, std::string_view)>& visit) override {
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!Process32FirstW(snapshot.get(), &entry)) return;
    std::string image;
    do {
      const std::size_t length = wcsnlen(entry.szExeFile, MAX_PATH);
      image = Narrow(std::wstring_view(entry.szExeFile, length));
      if (!visit(entry.th32ProcessID, image)) return;
      entry.dwSize = sizeof entry;
    } while (Process32NextW(snapshot.get(), &entry));
  }

  std::string_view NameSeparators() const override { return "\\:"; }

  bool Privileged(std::uint32_t pid) override {
    std::optional<SidBytes> user = ProcessUser(pid);
    if (!user) return false;
    PSID sid = user->data();
    if (IsServiceAccount(sid)) return true;
    std::vector<std::wstring> configured;
    for (const char* service : {kBackupService, kAppServerService}) {
      if (std::optional<std::wstring> account = ConfiguredAccount(Widen(service))) {
        configured.push_back(std::move(*account));
      }
    }
    return IsSiblingAccount(sid, configured, ComputerName(), LookupAccount);
  }
};

}  // namespace

std::unique_ptr<ProcessList> MakeSystemProcessList() {
  return std::make_unique<ToolhelpProcessList>();
}

// Windows has no process file system to point elsewhere: the system's list.
std::unique_ptr<ProcessList> MakeProcessListAt(std::string) {
  return std::make_unique<ToolhelpProcessList>();
}

}  // namespace cvb
