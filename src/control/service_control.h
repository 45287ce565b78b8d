#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace cvb {

// Runs the system's service-control tool, hidden, without waiting for it.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // `action` is "stop" or "start".  A command the tool refuses goes
  // unnoticed; a tool that cannot be started at all is reported through the
  // factory's `report`, once for each run of such failures.
  virtual void Run(const std::string& action, const std::string& service) = 0;
  // Waits until every tool started so far has ended, at most `limit`; true
  // when they all did.  Used as the process ends: a command it gave last (the
  // start a nightly restart owes) must have reached the service manager
  // before the process is gone, because the service manager then ends
  // whatever is left of the service's processes.  Where the tool hands its
  // command over at once (Windows) there is nothing to wait for.
  virtual bool WaitForTools(std::chrono::milliseconds limit) {
    (void)limit;
    return true;
  }
};

// Linux: `tool` is the service-control tool (the setting ServiceControlTool): an
// absolute path, or a bare name looked up once, here, in the system's own
// folders (never in the caller's PATH).  The tool runs with the service's
// rights, so it must be a file that only root or the service's own account
// can change; anything else raises std::runtime_error saying why, and the
// start fails.  The object reaps the tools it started for as long as it
// lives.  A tool that cannot be started later is passed to `report` (once
// until a start succeeds again).  Windows: the tool is always the system's
// `sc`, launched through the shell (ShellExecuteW) and `tool` is not used; a
// launch that fails goes to `report` in the same way.
std::unique_ptr<ServiceControl> MakeSystemServiceControl(
    const std::string& tool, std::function<void(const std::string&)> report = {});

}  // namespace cvb
