#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace cvb {

// The events of the message table that the executable carries
// (event_messages_win.mc): every report of the program goes to the
// application event log with one of these ids and its whole text as the
// one insertion string, so that Event Viewer shows the table's text.
enum class EventKind {
  kStartFailed,     // the service's start failed (source: the service's name)
  kFailure,         // a failure that escaped the program's own handling
  kNotRunAsService  // run by hand: the dispatcher reached no service manager
};

// The event id of `kind` in the message table (severity bits included, as
// ReportEventW and FormatMessageW take it).
DWORD EventId(EventKind kind);

// Every id of the table, in order.
std::vector<DWORD> EventIds();

// The source of the host's own reports: the executable's file name without
// its extension ("CvBackup_upt").
std::string ExecutableEventSource();

// The two sources the program reports under: the service's name (a failed
// start) and the executable's.  One when they are the same.
std::vector<std::string> EventSources();

// Reports `text` as an error event of `kind` under `source`.
void ReportErrorEvent(EventKind kind, const std::string& source, const std::string& text);

}  // namespace cvb
