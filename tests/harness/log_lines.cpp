/*
 * Takes activity-log text apart for the tests. The text is cut at each CR LF and each piece is
 * split into operation, date, time and message. What does not fit becomes a test failure plus an
 * entry with an empty operation, so no text is silently dropped.
 */
#include "harness/log_lines.h"

#include <gtest/gtest.h>

namespace cvb::test {

std::ostream& operator<<(std::ostream& out, const LogLine& line) {
  out << "{\"" << line.op << "\", \"" << line.message << "\"";
  if (!line.time.empty()) out << ", " << line.time;
  return out << "}";
}

bool SplitLogLine(const std::string& line, LogLine& out, std::string* date, std::string* time) {
  // op-date - time <<message>>; the date and the time are the locale's and
  // hold no blank in the C locale the tests run the service in.
  const std::size_t open = line.find(" <<");
  // The 5 is the three characters of the opening mark plus the closing >>, so the two marks cannot
  // share characters; "x-d - t <<>>" still passes, with an empty message.
  if (open == std::string::npos || line.size() < open + 5 ||
      line.compare(line.size() - 2, 2, ">>") != 0) {
    return false;
  }
  const std::string head = line.substr(0, open);
  const std::size_t dash = head.rfind(" - ");
  if (dash == std::string::npos) return false;
  const std::string t = head.substr(dash + 3);
  const std::string before = head.substr(0, dash);
  if (t.empty() || t.find(' ') != std::string::npos) return false;
  // The operation may itself hold hyphens, so the first one with no blank after it is taken: "A-b
  // c-01/02/24" skips the hyphen before "b c" and gives "A-b c" and "01/02/24".
  for (std::size_t i = before.find('-'); i != std::string::npos; i = before.find('-', i + 1)) {
    const std::string d = before.substr(i + 1);
    if (i > 0 && !d.empty() && d.find(' ') == std::string::npos) {
      out.op = before.substr(0, i);
      out.message = line.substr(open + 3, line.size() - open - 5);
      if (date != nullptr) *date = d;
      if (time != nullptr) *time = t;
      return true;
    }
  }
  return false;
}

std::vector<std::string> SplitLogText(const std::string& text, std::string* rest) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  *rest = text.substr(start);
  return lines;
}

std::vector<LogLine> ParseLog(const std::string& text, WithTime with_time) {
  std::string rest;
  std::vector<LogLine> lines;
  for (const std::string& line : SplitLogText(text, &rest)) {
    LogLine parsed;
    if (SplitLogLine(line, parsed, nullptr, with_time == WithTime::kYes ? &parsed.time : nullptr)) {
      lines.push_back(parsed);
    } else {
      ADD_FAILURE() << "log line not in the layout: " << line;
      lines.push_back({"", line});
    }
  }
  if (!rest.empty()) {
    ADD_FAILURE() << "log line without CR LF: " << rest;
    lines.push_back({"", rest});
  }
  return lines;
}

}  // namespace cvb::test
