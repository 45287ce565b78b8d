#pragma once

// The sibling stand-in (tests/win/standin_win.c) as the Windows-layer tests
// use it: copies run under the siblings' image names, and a service
// registered with the service control manager.

#include <windows.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/owner_win.h"

namespace cvb::test {

// The built stand-in, beside the test program.
std::filesystem::path StandinPath();

// A copy of the stand-in at `exe`, running until the object goes (it is then
// ended and waited for).
class StandinProcess {
 public:
  explicit StandinProcess(const std::filesystem::path& exe);
  ~StandinProcess();
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;
  DWORD pid() const { return pid_; }

 private:
  UniqueHandle process_;
  UniqueHandle thread_;
  DWORD pid_ = 0;
};

// The account every process of this session runs as, as the service manager
// takes it: ".\<user>".
std::wstring CurrentAccount();

// A service `name` registered to run `command_line`, configured to run as
// `account` (empty: LocalSystem).  Stopped and deleted when the object goes.
class RegisteredService {
 public:
  RegisteredService(const std::wstring& name, const std::wstring& command_line,
                    const std::wstring& account);
  ~RegisteredService();
  RegisteredService(const RegisteredService&) = delete;
  RegisteredService& operator=(const RegisteredService&) = delete;

  // The service's state (SERVICE_RUNNING, ...), 0 when it cannot be read.
  DWORD State() const;
  bool Start() const;

 private:
  std::wstring name_;
  UniqueServiceHandle manager_;
  UniqueServiceHandle service_;
};

// The handles this process holds, from the system's handle list (Wine's
// GetProcessHandleCount always answers 0).
std::size_t HandleCount();

}  // namespace cvb::test
