#pragma once

// Simple fakes of every platform interface, for tests on the simulated clock.
// Every fake is thread-safe; waits go through the clock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "clients/firebird_client.h"
#include "clients/folder_watcher.h"
#include "clients/mysql_client.h"
#include "control/process_list.h"
#include "control/service_control.h"
#include "log/event_log.h"
#include "log/regional.h"
#include "log/text_codec.h"

namespace cvb::test {

class FakeEventLog : public EventLog {
 public:
  struct Entry {
    std::string source;
    std::string text;
  };
  void Error(const std::string& source, const std::string& text) override;
  std::vector<Entry> Entries() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// UTF-8 is the code page.
class FakeCodec : public TextCodec {
 public:
  std::string EncodeAnsi(std::string_view utf8) override { return std::string(utf8); }
  std::string DecodeAnsi(std::string_view bytes) override { return std::string(bytes); }
};

// dd/MM/yyyy and HH:mm:ss.
class FakeRegional : public RegionalFormat {
 public:
  std::string ShortDate(const LocalTime& t) override;
  std::string LongTime(const LocalTime& t) override;
};

// The processes of the machine and the service-control tool together: a stop
// makes the service's process vanish after `stop_delay`, a start brings one
// back with a new pid after `start_delay` (unless the service is broken).
class FakeSystem : public ProcessList, public ServiceControl {
 public:
  struct Command {
    MonoTime at;
    std::string action;
    std::string service;
  };
  explicit FakeSystem(Clock& clock) : clock_(clock) {}

  // Declares a service and the image name its process runs under.
  void AddService(const std::string& service, const std::string& image);
  // Starts a process now; returns its pid.  An unprivileged one runs under
  // an ordinary user's account (ProcessList::Privileged is false for it).
  std::uint32_t StartProcess(const std::string& image, bool privileged = true);
  // Starts a process now under a pid of the test's choice, as when the system
  // hands the id of an ended process to a new one.  The pid must be free.
  void StartProcessAs(std::uint32_t pid, const std::string& image, bool privileged = true);
  void KillProcess(std::uint32_t pid);
  void KillImage(const std::string& image);
  void SetStopDelay(Millis d);
  void SetStartDelay(Millis d);
  // A broken service ignores start commands.
  void SetBroken(const std::string& service, bool broken);
  // A stubborn service ignores stop commands.
  void SetStubborn(const std::string& service, bool stubborn);

  std::vector<Command> Commands() const;
  std::vector<std::string> CommandTexts() const;  // " stop X"
  std::vector<std::uint32_t> Pids(const std::string& image) const;

  // Image names are cut after a '/', as on Linux.
  std::string_view NameSeparators() const override { return "/"; }
  void Walk(const std::function<bool(std::uint32_t, std::string_view)>& visit) override;
  void Look(std::uint32_t pid, const std::function<void(std::string_view)>& visit) override;
  bool Privileged(std::uint32_t pid) override;
  void Run(const std::string& action, const std::string& service) override;

 private:
  struct Process {
    std::uint32_t pid;
    std::string image;
    MonoTime appears_at;
    std::optional<MonoTime> vanishes_at;
    bool privileged = true;
  };
  void ApplyTimeLocked();

  Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> images_;  // service -> image
  std::set<std::string> broken_, stubborn_;
  std::vector<Process> processes_;
  std::vector<Command> commands_;
  std::uint32_t next_pid_ = 1000;
  Millis stop_delay_{2000};
  Millis start_delay_{2000};
};

// Folders that exist, and watches whose changes a test injects with Change().
class FakeFolderWatcher : public FolderWatcher {
 public:
  explicit FakeFolderWatcher(Clock& clock) : clock_(clock) {}
  void AddDirectory(const std::string& path);
  void RemoveDirectory(const std::string& path);  // ends its watches
  // A change that counts, anywhere below `path`.
  void Change(const std::string& path);
  // Makes Watch() of `path` raise.
  void RefuseWatch(const std::string& path, bool refuse);
  int ActiveWatches(const std::string& path) const;

  bool IsDirectory(const std::string& path) override;
  std::unique_ptr<DirectoryWatch> Watch(const std::string& path) override;

  struct WatchState {
    std::string path;
    bool pending = false;
    bool ended = false;
  };

 private:
  Clock& clock_;
  // Guarded by the clock's wait lock (changed only inside clock_.Update).
  std::set<std::string> dirs_;
  std::set<std::string> refused_;
  std::vector<std::shared_ptr<WatchState>> watches_;
};

// The backup database: `answer` decides every probe (default: no task runs).
class FakeFirebird : public FirebirdClient {
 public:
  using Answer = std::function<std::optional<std::string>(const FirebirdAttachment&)>;
  explicit FakeFirebird(Clock& clock) : clock_(clock) {}
  void SetAnswer(Answer answer);
  // Convenience: "S" (a task runs) until `until`, "N" afterwards.
  void TaskRunsUntil(MonoTime until);
  std::vector<MonoTime> Calls() const;
  std::optional<std::string> QueryFirstValue(const FirebirdAttachment& attachment,
                                             const std::string& sql) override;

 private:
  Clock& clock_;
  mutable std::mutex mutex_;
  Answer answer_;
  std::vector<MonoTime> calls_;
};

// Escapes as the fake connections do: a backslash before ' and \.
std::string BackslashEscape(const std::string& text);

// A connection that is always connected, answers every query with no row and
// escapes with BackslashEscape: for the tests of statement texts, which
// override what they look at.
class IdleMySqlConnection : public MySqlConnection {
 public:
  void StartConversation(std::chrono::milliseconds) override {}
  void Stop() override {}
  bool Connected() override { return true; }
  void Connect(const MySqlParams&) override {}
  void Disconnect() override {}
  std::size_t QueryRowCount(const std::string&) override { return 0; }
  void Execute(const std::string&) override {}
  std::string Escape(const std::string& text) override { return BackslashEscape(text); }
};

// The central database, scripted by functions; records every statement.
class FakeMySql : public MySqlClient {
 public:
  struct Script {
    std::function<void()> on_connect;                         // raise to fail
    std::function<std::size_t(const std::string&)> on_query;  // row count
    std::function<void(const std::string&)> on_execute;       // raise to fail
  };
  // A statement that reached the server: the link it came on (a new one
  // for each connect), whether it was a query, and whether it succeeded (the
  // script raised nothing).
  struct Sent {
    int link;
    bool query;
    std::string sql;
    bool succeeded = false;
  };
  void SetScript(Script script);
  // The server goes away (false) and comes back (true).  While it is away a
  // connect fails; a link made before it went away is lost for good, as the
  // real client's ping finds: Connected() says so and every statement on it
  // fails without reaching the server.
  void SetUp(bool up);
  bool Up() const;
  // The server trickles (a byte of its answer just before each time-out of
  // the client): once connected, every statement, and every look at a link
  // left open, holds the caller for what is left of its conversation's
  // budget, slept on `clock`, and then fails as the real client fails when
  // the budget is spent.  Null: it answers at once again.  As with the real
  // client, a spent budget or a stop (MySqlConnection::Stop) fails every
  // later call of the conversation at once, whether or not the server
  // trickles (closing the link excepted).
  void SetTrickle(Clock* clock);
  bool Trickling() const;
  std::vector<std::string> Statements() const;
  // The statements that reached the server, from the `from`th on.
  std::vector<Sent> SentStatements(std::size_t from = 0) const;
  int Connects() const;
  bool AnyConnected() const;
  // The budget of every conversation started, and how many stops came.
  std::vector<std::chrono::milliseconds> Conversations() const;
  int Stops() const;
  std::unique_ptr<MySqlConnection> NewConnection() override;

 private:
  friend class FakeMySqlConnection;
  mutable std::mutex mutex_;
  Script script_;
  std::vector<std::chrono::milliseconds> conversations_;
  int stops_ = 0;
  std::vector<Sent> sent_;
  int connects_ = 0;
  int connected_ = 0;
  bool up_ = true;
  Clock* trickle_ = nullptr;
  int generation_ = 1;  // a new one each time the server comes back
  int links_ = 0;
};

}  // namespace cvb::test
