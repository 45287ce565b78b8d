#include <windows.h>

#include <string>

#include "base/wide_win.h"
#include "host/system_host.h"
#include "log/printable_text.h"

namespace cvb {

namespace {

// The Windows application event log: one error event (category 0, event
// id 0, one text) under the given source per report.
class WindowsEventLog : public EventLog {
 public:
  void Error(const std::string& source, const std::string& text) override {
    // One line per report: a text from outside (a server's message, a file
    // name) cannot make it look like several.
    const std::wstring wide_source = Widen(PrintableLogText(source));
    const std::wstring wide_text = Widen(PrintableLogText(text));
    HANDLE log = RegisterEventSourceW(nullptr, wide_source.c_str());
    if (log == nullptr) return;  // nowhere left to report to
    const wchar_t* strings[] = {wide_text.c_str()};
    (void)ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    (void)DeregisterEventSource(log);
  }
};

}  // namespace

std::unique_ptr<EventLog> MakeSystemEventLog() { return std::make_unique<WindowsEventLog>(); }

}  // namespace cvb
