/* A stand-in for a sibling's program on Windows, built for the tests.
 *
 *   standin_win.exe                      runs until it is ended
 *   standin_win.exe stop|start ...       writes its command line (UTF-16) to
 *                                        "<its own path>.args" and ends: a
 *                                        stand-in for the service-control tool
 *   standin_win.exe service NAME [FILE]  runs as the service NAME; a stop
 *                                        request is answered stopped once
 *                                        FILE exists (at once without FILE),
 *                                        so that the stop's sender is held
 *                                        in its request meanwhile
 *
 * It is copied under the siblings' image names (CvBackup.exe,
 * CvClienteServidor.exe) by the tests. */
#include <windows.h>

static wchar_t service_name[256];
static const wchar_t* hold_file = NULL;
static SERVICE_STATUS_HANDLE status_handle;
static HANDLE stopped;

static void Report(DWORD state) {
  SERVICE_STATUS status;
  ZeroMemory(&status, sizeof status);
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  status.dwWaitHint = 5000;
  SetServiceStatus(status_handle, &status);
}

static DWORD WINAPI Handler(DWORD control, DWORD type, LPVOID data, LPVOID context) {
  (void)type;
  (void)data;
  (void)context;
  if (control == SERVICE_CONTROL_STOP) {
    Report(SERVICE_STOP_PENDING);
    /* Held while the file is missing, for at most 60 s. */
    for (int i = 0; hold_file != NULL && i < 1200; ++i) {
      if (GetFileAttributesW(hold_file) != INVALID_FILE_ATTRIBUTES) break;
      Sleep(50);
    }
    SetEvent(stopped);
  }
  return NO_ERROR;
}

static void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  (void)argc;
  (void)argv;
  status_handle = RegisterServiceCtrlHandlerExW(service_name, Handler, NULL);
  if (status_handle == NULL) return;
  Report(SERVICE_RUNNING);
  WaitForSingleObject(stopped, INFINITE);
  Report(SERVICE_STOPPED);
}

int wmain(int argc, wchar_t** argv) {
  if (argc >= 3 && lstrcmpW(argv[1], L"service") == 0) {
    lstrcpynW(service_name, argv[2], 256);
    if (argc >= 4) hold_file = argv[3];
    stopped = CreateEventW(NULL, TRUE, FALSE, NULL);
    SERVICE_TABLE_ENTRYW table[] = {{service_name, ServiceMain}, {NULL, NULL}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
  }
  if (argc >= 2 && (lstrcmpW(argv[1], L"stop") == 0 || lstrcmpW(argv[1], L"start") == 0)) {
    wchar_t path[MAX_PATH + 8];
    DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
    lstrcpyW(path + n, L".args");
    HANDLE out = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    const wchar_t* line = GetCommandLineW();
    DWORD written = 0;
    WriteFile(out, line, (DWORD)(lstrlenW(line) * sizeof(wchar_t)), &written, NULL);
    CloseHandle(out);
    return 0;
  }
  Sleep(INFINITE);
  return 0;
}
