#pragma once

// A whole installation under Wine, for the end-to-end tests of the real
// CvBackup_upt.exe as a service among services (run by
// scripts/windows/test.sh in a private prefix):
//
//   <root>\Cv Backup\CvBackup_upt.exe     installed with /install; its activity
//                                         log LOG_CvBackup_upt.txt lands beside
//                                         it, with the client libraries
//                                         (fbclient.dll stand-in, libmariadb.dll)
//                                         and fbclient-stand-in.txt
//   <root>\bin\CvBackup.exe, CvClienteServidor.exe
//                                         the stand-in sibling services,
//                                         CorvaneSistemasBackup and
//                                         CorvaneSistemasClientServer; each
//                                         records its start and stop requests in
//                                         <image>-record.txt beside it
//   <root>\Program Files (x86)\Corvane\ServidorApl\CVNCliente.ini
//                                         (the registry's ProgramFilesDir,
//                                         32-bit view, points there)
//   <root>\repo\S36, <root>\repo\SCRIPTS\S36   the two watched folders
//   %ProgramData%\CvBackup_upt\CvBackup_upt.conf  the settings (SYSTEM and
//                                         Administrators only)
//
// Every file and folder is made from inside Wine (this test program runs
// under wine64): Wine does not see every folder made from Linux in a watched
// tree.  The service stops and starts its siblings with Wine's sc.exe.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/owner_win.h"
#include "sim/log_lines.h"

namespace cvb::test {

struct InstallationOptions {
  double time_scale = 0.1;  // a minute of the service is 6 s
  bool with_client_config = true;
  // Settings lines added to the file (name=value).
  std::vector<std::string> settings;
};

// One sibling's record: "start" / "stop" requests with the process id that
// received them.
struct Request {
  std::string what;
  DWORD pid = 0;
  bool operator==(const Request&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Request& request);

class Installation {
 public:
  static constexpr const wchar_t* kService = L"CorvaneSistemasBackup_upt";
  static constexpr const wchar_t* kBackup = L"CorvaneSistemasBackup";
  static constexpr const wchar_t* kServer = L"CorvaneSistemasClientServer";

  // Copies the executables, writes the configuration and installs the three
  // services (none started).  Fails the current test on an error.
  explicit Installation(InstallationOptions options = {});
  // Stops and deletes the three services, removes the settings and the files.
  ~Installation();
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  std::filesystem::path ExeFolder() const { return root_ / "repo" / "S36"; }
  std::filesystem::path DbFolder() const { return root_ / "repo" / "SCRIPTS" / "S36"; }
  std::filesystem::path ServiceFolder() const { return root_ / "Cv Backup"; }

  // Starts a sibling through the service manager and waits until it runs; its
  // record is read from then on (the test's own start is not part of it).
  void StartSibling(const wchar_t* service);
  // Starts CvBackup_upt and waits until it runs and its first log line is
  // there.
  void StartUpt();
  // Waits until the start-up step (3 s of the service's time after the
  // start) has set up the watches of both watched folders.
  void WaitForStartupStep();
  // Whether a watch is in place on both watched folders: a change made from
  // then on reaches the service.
  bool WatchesInPlace() const;

  // The service manager's view of a service: its state (0 when unknown),
  // process id and exit code.
  DWORD State(const wchar_t* service, DWORD* pid = nullptr, DWORD* exit_code = nullptr) const;
  bool Control(const wchar_t* service, DWORD code) const;
  // Runs Wine's own sc.exe ("stop", kBackup) and returns its exit code.
  DWORD Sc(const std::wstring& action, const wchar_t* service) const;

  // The running sibling's process id, 0 when it does not run.
  DWORD SiblingPid(const wchar_t* service) const;
  // The requests a sibling received since the test started it.
  std::vector<Request> Requests(const wchar_t* service) const;
  // Commands of both siblings as the Linux tests tally them: "stop
  // CorvaneSistemasBackup", ...
  std::vector<std::string> Commands() const;

  // What the stand-in fbclient.dll answers at its next attach: "idle",
  // "task" or "down".
  void SetBackupDatabase(const std::string& answer);
  // A file landing in `folder` in one step (written beside it, then moved in),
  // made inside Wine.
  void DropFile(const std::filesystem::path& folder, const std::string& name);

  std::string LogText() const;  // as UTF-8
  std::vector<LogLine> Log() const { return ParseLog(LogText()); }
  bool WaitForLog(std::size_t lines, std::chrono::milliseconds limit) const;
  bool WaitForCommands(std::size_t n, std::chrono::milliseconds limit) const;

  // Real time that `program_ms` of the service's time take, for limits.
  std::chrono::milliseconds Real(long long program_ms) const;
  // Waits until neither the log nor the commands change for `quiet`.
  void Settle(std::chrono::milliseconds quiet) const;

 private:
  void Make();
  void WriteSettings(const std::string& text);
  void InstallSibling(const wchar_t* service, const std::filesystem::path& image);
  void RemoveService(const wchar_t* service);
  std::filesystem::path RecordPath(const wchar_t* service) const;

  InstallationOptions options_;
  std::filesystem::path root_;
  UniqueServiceHandle manager_;
  UniqueKey current_version_;
  std::size_t backup_skip_ = 0;  // record lines of the test's own starts
  std::size_t server_skip_ = 0;
};

// Polls `done` every 50 ms until it holds or `limit` has passed (real
// processes only).
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace cvb::test
