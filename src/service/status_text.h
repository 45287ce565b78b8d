#pragma once

#include <string>

#include "service/service_status.h"

namespace cvb {

// The status for a person: one item a line, Portuguese labels as in the
// activity log, times as "2026-12-17 12:03:10".  Ends with a line break.
std::string StatusText(const ServiceStatus& status);

// The status for tools: one JSON object (field names in English, times as
// "2026-12-17T12:03:10", absent times as null).  Ends with a line break.
std::string StatusJson(const ServiceStatus& status);

// What came of a folder change and of a poll, as the status and the
// components' activity say it.
const char* ChangeOutcomeText(ChangeOutcome o);
const char* PollResultText(PollResult r);

// One short line of what the service is doing now, for systemd's STATUS=.
std::string StatusLine(const ServiceStatus& status);

}  // namespace cvb
