/*
 * Runs a command line to its end and returns its exit code and output, and helps tests find their
 * own folder and set a file's access list. Run sends the child's output to two temporary files and
 * reads them afterwards, so no full pipe can block the child. It changes the variable in the test
 * process itself around the launch, so concurrent calls could see each other's value.
 */
#include "win/win_fixture.h"

#include <sddl.h>

#include <stdexcept>

#include "base/owner_win.h"
#include "base/wide_win.h"

namespace cvb::test {

namespace {
HANDLE Inheritable(const std::filesystem::path& path) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  // Needed besides the TRUE for handle inheritance in CreateProcessW; without both, the child
  // could not write to the file.
  sa.bInheritHandle = TRUE;
  return CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}
}  // namespace

RunResult Run(const std::wstring& command_line, const std::wstring& environment_name,
              const std::wstring& environment_value) {
  test::TempDir dir;
  const auto out_path = dir.path() / "out.txt";
  const auto err_path = dir.path() / "err.txt";
  UniqueHandle out(Inheritable(out_path));
  UniqueHandle err(Inheritable(err_path));
  if (!out || !err) {
    throw std::runtime_error("cannot create the output files");
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = out.get();
  si.hStdError = err.get();
  PROCESS_INFORMATION pi{};
  // CreateProcessW may modify its command line, so it gets a copy.
  std::wstring line = command_line;
  std::wstring old_value;
  bool had_old = false;
  if (!environment_name.empty()) {
    wchar_t buffer[4096];
    const DWORD n = GetEnvironmentVariableW(environment_name.c_str(), buffer, 4096);
    had_old = n > 0 && n < 4096;
    if (had_old) old_value.assign(buffer, n);
    // The launch passes no environment block, so the child starts with a copy of this process's
    // variables.
    SetEnvironmentVariableW(environment_name.c_str(), environment_value.c_str());
  }
  const BOOL made =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  // Saved before restoring the variable, which could overwrite it.
  const DWORD error = GetLastError();
  if (!environment_name.empty()) {
    // A null value removes the variable.
    SetEnvironmentVariableW(environment_name.c_str(), had_old ? old_value.c_str() : nullptr);
  }
  out.reset();
  err.reset();
  if (!made) throw std::runtime_error("CreateProcessW failed: " + WindowsErrorText(error));
  const UniqueHandle process(pi.hProcess);
  const UniqueHandle thread(pi.hThread);
  // After 120 s the wait gives up; a child still running then reports exit code 259
  // (STILL_ACTIVE).
  WaitForSingleObject(process.get(), 120000);
  RunResult result;
  GetExitCodeProcess(process.get(), &result.exit_code);
  result.out = ReadAll(out_path);
  result.err = ReadAll(err_path);
  return result;
}

std::string ProgramDir() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::string text = Narrow(std::wstring_view(path, n));
  // Keeps the trailing backslash: "C:\t\a.exe" gives "C:\t\".
  return text.substr(0, text.find_last_of('\\') + 1);
}

LocalMemory<void> SecurityDescriptor(const wchar_t* sddl) {
  LocalMemory<void> descriptor;
  (void)ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1,
                                                             descriptor.put(), nullptr);
  return descriptor;
}

bool SetDacl(const std::filesystem::path& path, const wchar_t* sddl) {
  const LocalMemory<void> descriptor = SecurityDescriptor(sddl);
  // Text that does not convert leaves the descriptor empty and gives false. The flag limits the
  // change to the DACL, even if the text also names an owner or group.
  return descriptor && SetFileSecurityW(path.wstring().c_str(), DACL_SECURITY_INFORMATION,
                                        descriptor.get()) != FALSE;
}

}  // namespace cvb::test
