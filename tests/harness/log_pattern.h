#pragma once

// How a run of the real executable is judged, on Linux and under Wine: the
// activity-log lines the scenarios expect, a pattern of the log (each
// handler's lines in their own order) and a tally of commands.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/log_lines.h"

namespace cvb::test {

inline const LogLine kConfigRead{"SetPathFolder", "Coletando informações do CVNCliente.ini"};
inline const LogLine kWaitingForTask{
    "FolderMonitorChange", "Aguardando término de tarefa antes parar serviço do CvBackup"};
inline const LogLine kStartedByChange{"FolderMonitorChange", "Iniciando serviço do CvBackup"};
inline const LogLine kStartedByWatchdog{"Timer_VerificaSrvBackupTimer",
                                        "Iniciando serviço do CvBackup"};
inline const LogLine kRestartedOnRequest{"Reiniciando CvBackup",
                                         "Loop de Tentaiva de reinicialização do CvBackup."};

// How a run of the real executable is judged.  The service gives every
// service-control command without waiting for the tool, so commands that two
// handlers give close together (a change's stop, then at once the watchdog's
// start) may reach the tool in either order; a start carried out before an
// earlier stop is undone by that stop, and the watchdog's next tick starts the
// backup service again with a line of its own.  A stand-in that is slow to
// come up on a busy machine likewise gives a further watchdog start.  So a
// scenario checks what the service guarantees whatever the timing: the lines
// each handler writes, in their own order (a pattern of the log), the
// commands as a tally that matches those lines, and the final state.

// One element of a log pattern: `min` to `max` lines in a row, each equal to
// one of `lines`; a line given with an empty message stands for any non-empty
// message of that operation, one whose message ends in "..." for any message
// that begins with the text before it.
struct Lines {
  std::vector<LogLine> lines;
  std::size_t min = 1;
  std::size_t max = 1;
};
inline constexpr std::size_t kMany = static_cast<std::size_t>(-1);
inline Lines One(LogLine line) { return {{std::move(line)}, 1, 1}; }
inline Lines OneOrMore(LogLine line) { return {{std::move(line)}, 1, kMany}; }
inline Lines AnyOf(std::vector<LogLine> lines, std::size_t min = 0) {
  return {std::move(lines), min, kMany};
}

inline bool LineFits(const LogLine& got, const LogLine& want) {
  if (got.op != want.op) return false;
  if (want.message.empty()) return !got.message.empty();
  if (want.message.ends_with("...")) {
    return got.message.starts_with(want.message.substr(0, want.message.size() - 3));
  }
  return got.message == want.message;
}

inline bool LogFits(const std::vector<LogLine>& log, std::size_t at,
                    const std::vector<Lines>& pattern, std::size_t item) {
  if (item == pattern.size()) return at == log.size();
  const Lines& p = pattern[item];
  std::size_t n = 0;
  // Greedy, giving back one line at a time: the logs are short.
  while (n < p.max && at + n < log.size() &&
         std::any_of(p.lines.begin(), p.lines.end(),
                     [&](const LogLine& want) { return LineFits(log[at + n], want); })) {
    ++n;
  }
  for (;; --n) {
    if (n >= p.min && LogFits(log, at + n, pattern, item + 1)) return true;
    if (n == 0) return false;
  }
}

inline void ExpectLogFits(const std::vector<LogLine>& log, const std::vector<Lines>& pattern) {
  EXPECT_TRUE(LogFits(log, 0, pattern, 0)) << "log: " << testing::PrintToString(log);
}

inline std::size_t Count(const std::vector<LogLine>& log, const LogLine& line) {
  return static_cast<std::size_t>(
      std::count_if(log.begin(), log.end(), [&](const LogLine& l) { return LineFits(l, line); }));
}

// The tool's commands as a tally ({"start CorvaneSistemasBackup", 2}, ...).
using Tally = std::map<std::string, std::size_t>;
inline Tally TallyOf(const std::vector<std::string>& commands) {
  Tally t;
  for (const std::string& c : commands) ++t[c];
  return t;
}
}  // namespace cvb::test
