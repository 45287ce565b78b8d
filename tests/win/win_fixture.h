#pragma once

// Helpers of the Windows-layer tests (run under the 32-bit Wine by
// scripts/windows/test.sh).

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/owner_win.h"
#include "harness/temp_dir.h"

namespace cvb::test {

// Polls `done` every 50 ms until it holds or `limit` has passed.  For waits
// on real processes and the real service control manager only.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A program's result: exit code and what it wrote on stdout and stderr.
struct RunResult {
  DWORD exit_code = 0;
  std::string out;
  std::string err;
};

// Runs `command_line` with stdout and stderr in files, and waits for it.
// `environment` (NAME=value, may be empty) is added to this process's own.
RunResult Run(const std::wstring& command_line, const std::wstring& environment_name = L"",
              const std::wstring& environment_value = L"");

// Whether the tests run under Wine (ntdll has wine_get_version), where a few
// settings the service manager accepts are not kept.
inline bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The folder of this test program (the build folder), ending in "\".
std::string ProgramDir();

// A security descriptor made from SDDL text; holds nothing when the text is
// refused (GetLastError tells why).
LocalMemory<void> SecurityDescriptor(const wchar_t* sddl);
// Sets the DACL of `path` from SDDL text; false when it cannot (GetLastError
// tells why).
bool SetDacl(const std::filesystem::path& path, const wchar_t* sddl);

}  // namespace cvb::test
