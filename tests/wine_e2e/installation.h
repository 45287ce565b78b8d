#pragma once

// A whole installation under Wine, for the end-to-end tests of the real
// CvBackup_upt.exe as a service among services (run by
// scripts/windows/test.sh in a private prefix):
//
//   <root>\Program Files (x86)\Corvane\CvBackup_upt\CvBackup_upt.exe
//                                         installed with /install where an
//                                         administrator unpacks the zip (blanks
//                                         and parentheses in the path); its
//                                         activity log LOG_CvBackup_upt.txt lands
//                                         beside it, with the client libraries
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
// under Wine): Wine does not see every folder made from Linux in a watched
// tree.  The service stops and starts its siblings with Wine's sc.exe.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/owner_win.h"
#include "scenario/driver.h"

namespace cvb::test {

// The service's time scale: a minute of the service is 6 s, and 15 s in the
// 32-bit build, whose processes start through QEMU's i386 emulator in the test
// root (a second or more on a busy machine): the watchdog's 10 s tick must
// outlast a sibling's start, or it starts the sibling a second time.
inline constexpr double kDefaultTimeScale = sizeof(void*) == 4 ? 0.25 : 0.1;

struct InstallationOptions {
  double time_scale = kDefaultTimeScale;
  bool with_client_config = true;
  // Settings lines added to the file (name=value).
  std::vector<std::string> settings;
};

// One sibling's record: "start" / "stop" requests with the process id that
// received them.
struct Request {
  std::string what;
  Pid pid = 0;
  bool operator==(const Request&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Request& request);

// The installation as the scenario driver sees it: siblings started and
// stopped through the service manager, the stand-ins' own records as the
// command record; a hand's stop of a sibling is Wine's sc stop, which the
// stand-in records.
class Installation : public ScenarioPlatform {
 public:
  static constexpr const wchar_t* kService = L"CorvaneSistemasBackup_upt";
  static constexpr const wchar_t* kBackup = L"CorvaneSistemasBackup";
  static constexpr const wchar_t* kServer = L"CorvaneSistemasClientServer";

  // Copies the executables, writes the configuration and installs the three
  // services (none started).  Fails the current test on an error.
  explicit Installation(InstallationOptions options = {});
  // Stops and deletes the three services, removes the settings and the files.
  ~Installation() override;
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  std::filesystem::path ExeFolder() const { return root_ / "repo" / "S36"; }
  std::filesystem::path DbFolder() const { return root_ / "repo" / "SCRIPTS" / "S36"; }
  std::filesystem::path ServiceFolder() const {
    return root_ / "Program Files (x86)" / "Corvane" / "CvBackup_upt";
  }

  std::chrono::milliseconds Real(long long service_ms) const override;
  std::chrono::milliseconds Slack() const override { return std::chrono::seconds(30); }
  std::chrono::milliseconds QuietMargin() const override { return std::chrono::milliseconds(500); }

  // Starts a sibling through the service manager and waits until it runs; its
  // record is read from then on (the test's own start is not part of it).
  void StartSibling(Sibling sibling) override;
  Pid SiblingPid(Sibling sibling) const override;
  std::size_t StopSiblingByHand(Sibling sibling) override;

  // Starts CvBackup_upt through the service manager and waits until it runs.
  void StartTheService() override;
  bool ServiceRunning() const override { return State(kService) == SERVICE_RUNNING; }
  // A stop control; the service's process is held from before it, so that
  // its end and exit code can be waited for.
  void RequestServiceStop() override;
  std::optional<int> WaitForServiceExit(std::chrono::milliseconds limit) override;
  // Whether a watch is in place on both watched folders (from the
  // wineserver's inotify watches).
  bool WatchesInPlace() const override;

  // The stand-in fbclient.dll answers "task" or "idle" at its next attach.
  void SetTaskRunning(bool running) override;
  // Made inside Wine: written beside the folder, then moved in.
  void DropFile(Watched folder, const std::string& name) override;

  std::string LogText() const override;  // the ANSI code page's text as UTF-8
  // Commands of both siblings: backup's, then the application server's.
  std::vector<std::string> Commands() const override;

  // The service manager's view of a service: its state (0 when unknown),
  // process id and exit code.
  DWORD State(const wchar_t* service, DWORD* pid = nullptr, DWORD* exit_code = nullptr) const;
  bool Control(const wchar_t* service, DWORD code) const;
  // Runs Wine's own sc.exe ("stop", kBackup) and returns its exit code.
  DWORD Sc(const std::wstring& action, const wchar_t* service) const;
  // The requests a sibling received since the test started it.
  std::vector<Request> Requests(Sibling sibling) const;

 private:
  void Make();
  void WriteSettings(const std::string& text);
  void SetBackupDatabase(const std::string& answer);
  void InstallSibling(const wchar_t* service, const std::filesystem::path& image);
  void RemoveService(const wchar_t* service);
  std::filesystem::path RecordPath(Sibling sibling) const;

  InstallationOptions options_;
  std::filesystem::path root_;
  UniqueServiceHandle manager_;
  UniqueKey current_version_;
  UniqueHandle service_process_;  // held from a stop request on
  std::size_t backup_skip_ = 0;   // record lines of the test's own starts
  std::size_t server_skip_ = 0;
};

// The service name of a sibling.
const wchar_t* ServiceName(Sibling sibling);

}  // namespace cvb::test
