#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace cvb {

// A fresh snapshot of the running processes for every walk.
class ProcessList {
 public:
  virtual ~ProcessList() = default;
  // Calls `visit` for each process in the snapshot's order with its id and
  // image name (the executable's file name) until `visit` returns false.
  // A snapshot that cannot be taken visits nothing.
  virtual void Walk(
      const std::function<bool(std::uint32_t pid, std::string_view image)>& visit) = 0;

  // The characters that end a folder part of an image name on this system.
  // Walk hands out file names already; a name that still holds a path is cut
  // after the last of these before it is compared.
  virtual std::string_view NameSeparators() const = 0;

  // Calls `visit` with the image name of process `pid`, read as Walk reads
  // it, when that process runs now; visits nothing otherwise.  This base
  // walks the whole list for it; a list that can read one entry alone does
  // so.
  virtual void Look(std::uint32_t pid, const std::function<void(std::string_view image)>& visit);

  // Whether process `pid` runs under an account that may run a sibling
  // service, so that its name can be trusted: any user can start a program
  // of any name.  The platform layer decides (Linux: root, or the sibling's
  // own systemd unit whatever its user; Windows: the service accounts or the
  // account a sibling service is configured to run as).  The
  // lookups ask only for an entry whose name matched, while they visit it,
  // since the answer costs reads.  False for a process that has gone.
  virtual bool Privileged(std::uint32_t pid) = 0;

  // Where IsRunningProcess last found the process it looked for (0: nowhere
  // yet); it looks at that entry first the next time.  Only a hint: the
  // answer never rests on it alone.
  std::uint32_t LastFound() const { return last_found_.load(std::memory_order_relaxed); }
  void SetLastFound(std::uint32_t pid) { last_found_.store(pid, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint32_t> last_found_{0};
};

// The running processes of this machine, read afresh on every walk.
std::unique_ptr<ProcessList> MakeSystemProcessList();
// The same over another process file system root (a prepared folder in tests).
std::unique_ptr<ProcessList> MakeProcessListAt(std::string proc_root);

}  // namespace cvb
