// A stand-in sibling service for the end-to-end tests under Wine's service
// manager.  The same executable is installed under the image names of the
// client's backup service (CvBackup.exe) and application server
// (CvClienteServidor.exe).  It records every start and stop request it
// receives, one line each, in "<image without .exe>-record.txt" beside
// itself:
//
//   start <process id>
//   stop <process id>
//
// A stop takes a moment (200 ms), as a real service's does, before the
// service reports itself stopped and the process ends.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

SERVICE_STATUS_HANDLE g_status = nullptr;
HANDLE g_stop = nullptr;
SERVICE_STATUS g_state{};

std::wstring RecordPath() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring text(path, n);
  const auto dot = text.rfind(L'.');
  if (dot != std::wstring::npos) text.erase(dot);
  return text + L"-record.txt";
}

// Appends one line; the handle is opened for each line, so that a reader
// sees every line whole once this returns.
void Record(const char* what) {
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%s %lu\r\n", what,
                              static_cast<unsigned long>(GetCurrentProcessId()));
  HANDLE file =
      CreateFileW(RecordPath().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, line, static_cast<DWORD>(n), &written, nullptr);
  CloseHandle(file);
}

void Report(DWORD state) {
  g_state.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_state.dwCurrentState = state;
  g_state.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  g_state.dwWin32ExitCode = NO_ERROR;
  g_state.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 5000;
  SetServiceStatus(g_status, &g_state);
}

DWORD WINAPI Handler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      Record("stop");
      Report(SERVICE_STOP_PENDING);
      SetEvent(g_stop);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD argc, wchar_t** argv) {
  g_status = RegisterServiceCtrlHandlerExW(argc > 0 ? argv[0] : L"", Handler, nullptr);
  if (g_status == nullptr) return;
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Record("start");
  Report(SERVICE_RUNNING);
  WaitForSingleObject(g_stop, INFINITE);
  Sleep(200);
  Report(SERVICE_STOPPED);
}

}  // namespace

int main() {
  wchar_t empty[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{empty, ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
