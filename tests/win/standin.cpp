/*
 * Gives the Windows tests real processes and services to act on, and a count of open handles for
 * comparing before and after. StandinProcess copies the built program to a path of the test's
 * choice and runs it there, while RegisteredService keeps an entry in the service control manager
 * for its own lifetime. Constructors throw when Windows refuses; State and Start report failure
 * through their return value.
 */
#include "win/standin.h"

#include <winternl.h>

#include <stdexcept>
#include <vector>

#include "base/wide_win.h"
#include "win/win_fixture.h"

namespace cvb::test {

std::filesystem::path StandinPath() {
  return std::filesystem::path(ProgramDir()) / CVB_STANDIN_NAME;
}

StandinProcess::StandinProcess(const std::filesystem::path& exe) {
  std::filesystem::create_directories(exe.parent_path());
  if (!CopyFileW(StandinPath().wstring().c_str(), exe.wstring().c_str(), FALSE)) {
    throw std::runtime_error("cannot copy the stand-in to " + exe.string());
  }
  std::wstring line = L"\"" + exe.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(exe.wstring().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &si, &info)) {
    throw std::runtime_error("cannot start " + exe.string() + ": " +
                             WindowsErrorText(GetLastError()));
  }
  process_.reset(info.hProcess);
  thread_.reset(info.hThread);
  pid_ = info.dwProcessId;
}

StandinProcess::~StandinProcess() {
  // TerminateProcess returns before the process is gone. The wait, 30 s at most, lets the image
  // file be released, so that a test can delete or replace it.
  TerminateProcess(process_.get(), 0);
  WaitForSingleObject(process_.get(), 30000);
}

std::wstring CurrentAccount() {
  wchar_t user[256];
  DWORD size = 256;
  if (!GetUserNameW(user, &size)) throw std::runtime_error("GetUserNameW failed");
  // The ".\" prefix names the local machine's accounts.
  return L".\\" + std::wstring(user);
}

RegisteredService::RegisteredService(const std::wstring& name, const std::wstring& command_line,
                                     const std::wstring& account)
    : name_(name) {
  manager_.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager_) throw std::runtime_error("cannot open the service control manager");
  service_.reset(CreateServiceW(manager_.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                SERVICE_ERROR_NORMAL, command_line.c_str(), nullptr, nullptr,
                                nullptr, account.empty() ? nullptr : account.c_str(), nullptr));
  if (!service_) {
    // Read first, because building the message could change the last error.
    const DWORD error = GetLastError();
    throw std::runtime_error("cannot register the service " + Narrow(name) + ": " +
                             WindowsErrorText(error));
  }
}

RegisteredService::~RegisteredService() {
  SERVICE_STATUS status{};
  // State 0 means the query failed; the stop is then skipped, but deletion is still tried.
  if (State() != SERVICE_STOPPED && State() != 0) {
    ControlService(service_.get(), SERVICE_CONTROL_STOP, &status);
    WaitFor([&] { return State() == SERVICE_STOPPED; }, std::chrono::seconds(20));
  }
  // This marks the service for deletion; the entry goes once it has stopped and its open handles
  // are closed, ours by the members after this body.
  DeleteService(service_.get());
}

DWORD RegisteredService::State() const {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service_.get(), SC_STATUS_PROCESS_INFO,
                            reinterpret_cast<BYTE*>(&status), sizeof status, &needed)) {
    return 0;
  }
  return status.dwCurrentState;
}

// True means the start was accepted, not that the service is running yet; poll State for that.
bool RegisteredService::Start() const { return StartServiceW(service_.get(), 0, nullptr) != FALSE; }

namespace {
// SystemHandleInformation (16): one entry per handle of the system.
struct HandleEntry {
  ULONG pid;
  BYTE type;
  BYTE flags;
  USHORT handle;
  // The fields before it take 4 + 1 + 1 + 2 bytes, which puts it at offset 8 on 32-bit and 64-bit
  // builds alike.
  PVOID object;
  ACCESS_MASK access;
};
struct HandleTable {
  ULONG count;
  // Stands for `count` entries that follow in the buffer.
  HandleEntry entries[1];
};
using QuerySystemInformation = NTSTATUS(NTAPI*)(ULONG, PVOID, ULONG, PULONG);
}  // namespace

std::size_t HandleCount() {
  const auto query = reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) throw std::runtime_error("no NtQuerySystemInformation");
  // 65536 words of 8 bytes, 512 KiB; 64-bit elements give the table the alignment its pointers
  // need.
  std::vector<std::uint64_t> buffer(1 << 16);
  for (;;) {
    ULONG needed = 0;
    const NTSTATUS status =
        query(16, buffer.data(), static_cast<ULONG>(buffer.size() * 8), &needed);
    if (status == 0) break;
    // Any nonzero status is taken as a buffer too small. Sizes double from 2^16 words; 2^24 still
    // passes this test, so the last try has 2^25 words (256 MiB), and a lasting failure throws
    // instead of looping forever.
    if (buffer.size() > (std::size_t{1} << 24)) throw std::runtime_error("handle list too large");
    buffer.resize(buffer.size() * 2);
  }
  const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
  std::size_t mine = 0;
  for (ULONG i = 0; i < table->count; ++i) mine += table->entries[i].pid == GetCurrentProcessId();
  return mine;
}

}  // namespace cvb::test
