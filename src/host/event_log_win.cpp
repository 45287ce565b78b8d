#include "host/event_log_win.h"

#include <string>

#include "base/identity.h"
#include "base/owner_win.h"
#include "base/wide_win.h"
#include "event_messages_win.h"
#include "host/executable_path.h"
#include "host/system_host.h"
#include "log/printable_text.h"

namespace cvb {

DWORD EventId(EventKind kind) {
  switch (kind) {
    case EventKind::kStartFailed:
      return CVB_EVENT_START_FAILED;
    case EventKind::kFailure:
      return CVB_EVENT_FAILURE;
    case EventKind::kNotRunAsService:
      return CVB_EVENT_NOT_RUN_AS_SERVICE;
  }
  return CVB_EVENT_FAILURE;
}

std::vector<DWORD> EventIds() {
  return {CVB_EVENT_START_FAILED, CVB_EVENT_FAILURE, CVB_EVENT_NOT_RUN_AS_SERVICE};
}

std::string ExecutableEventSource() {
  std::string name = ExecutablePath();
  const auto slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name.empty() ? std::string(kExecutableName) : name;
}

std::vector<std::string> EventSources() {
  std::vector<std::string> sources{kServiceName};
  const std::string own = ExecutableEventSource();
  if (own != kServiceName) sources.push_back(own);
  return sources;
}

void ReportErrorEvent(EventKind kind, const std::string& source, const std::string& text) {
  // One line per report: a text from outside (a server's message, a file
  // name) cannot make it look like several.
  const std::wstring wide_source = Widen(PrintableLogText(source));
  const std::wstring wide_text = Widen(PrintableLogText(text));
  const UniqueEventSource log(RegisterEventSourceW(nullptr, wide_source.c_str()));
  if (!log) return;  // nowhere left to report to
  const wchar_t* strings[] = {wide_text.c_str()};
  (void)ReportEventW(log.get(), EVENTLOG_ERROR_TYPE, 0, EventId(kind), nullptr, 1, 0, strings,
                     nullptr);
}

namespace {

// The Windows application event log: a failed start under the service's
// name, every other report as a failure that escaped the program's handling.
class WindowsEventLog : public EventLog {
 public:
  void Error(const std::string& source, const std::string& text) override {
    ReportErrorEvent(source == kServiceName ? EventKind::kStartFailed : EventKind::kFailure, source,
                     text);
  }
};

}  // namespace

std::unique_ptr<EventLog> MakeSystemEventLog() { return std::make_unique<WindowsEventLog>(); }

}  // namespace cvb
