#pragma once

#include <windows.h>

#include <string>

namespace cvb {

// The event types a source of the program may report (error, warning,
// information), as its registration says.
inline constexpr DWORD kEventTypesSupported =
    EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

// The registry key of an event source of the application event log, under
// HKEY_LOCAL_MACHINE.
std::wstring EventSourceKey(const std::string& source);

// Registers every source of the program (EventSources()) with `exe` as its
// message file (EventMessageFile) and kEventTypesSupported, so that Event
// Viewer finds the texts of its events.  Raises std::runtime_error with the
// system's text when a key or value cannot be written.
void RegisterEventSources(const std::string& exe);

// Removes the keys RegisterEventSources() writes; one that is not there is
// no failure.  Raises std::runtime_error when one cannot be removed.
void RemoveEventSources();

}  // namespace cvb
