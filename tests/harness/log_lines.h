#pragma once

// The one reader of the activity log's layout for tests:
//   <op>-<date> - <time> <<message>> CR LF

#include <ostream>
#include <string>
#include <vector>

namespace cvb::test {

struct LogLine {
  std::string op;
  std::string message;
  // The time of day, kept only where the test owns the clock (ParseLog with
  // WithTime::kYes); tests of the real executable leave it empty.
  std::string time = {};
  bool operator==(const LogLine&) const = default;
};
std::ostream& operator<<(std::ostream& out, const LogLine& line);

// Splits one log line (without its CR LF) into operation and message, and
// the date and time where asked; false when the line is not in the layout.
bool SplitLogLine(const std::string& line, LogLine& out, std::string* date, std::string* time);

// The lines of a log without their CR LF; `rest` receives what follows the
// last CR LF (empty when the text ends in one).
std::vector<std::string> SplitLogText(const std::string& text, std::string* rest);

enum class WithTime { kNo, kYes };

// Splits a log into its lines; a line that does not have the layout, or lacks
// its CR LF, fails the current test and is kept whole as the message, with an
// empty operation.
std::vector<LogLine> ParseLog(const std::string& text, WithTime with_time = WithTime::kNo);

}  // namespace cvb::test
