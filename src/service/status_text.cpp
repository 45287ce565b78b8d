/*
 * Turns one ServiceStatus into three renderings: a Portuguese text of one item per line, a compact
 * JSON document and a single line about the present activity. The result depends on the status
 * passed in alone; nothing is kept between calls. Times go through TimeText, with a space as
 * separator for people and a 'T' for JSON. Outcomes, poll results and waiters have a Portuguese
 * phrase and a separate English code, so a phrase can be reworded without changing what tools
 * read.
 */
#include "service/status_text.h"

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "log/printable_text.h"

namespace cvb {

namespace {

// The fields are zero-padded, so a four-digit year gives 19 characters: 2026, 12, 17, 12, 3, 10
// with ' ' becomes "2026-12-17 12:03:10". ClockOf cuts this text by position, so a change of
// layout must be made there too.
std::string TimeText(const LocalTime& t, char separator) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d%c%02d:%02d:%02d", t.year, t.month, t.day,
                separator, t.hour, t.minute, t.second);
  return buffer;
}

std::string When(const std::optional<LocalTime>& t) {
  return t ? TimeText(*t, ' ') : std::string("nunca");
}

std::string ClockOf(const std::optional<LocalTime>& t) {
  // The placeholder has the same eight characters as a clock time.
  if (!t) return "--:--:--";
  // Offset 11 skips the ten characters of the date and the separator: "2026-12-17 12:03:10" leaves
  // "12:03:10".
  return TimeText(*t, ' ').substr(11);
}

// The codes are values of the JSON document, so renaming one breaks its readers. Without a default
// label a compiler can warn here about a new enumerator; the return after the switch covers a
// value outside the list.
const char* ChangeOutcomeCode(ChangeOutcome o) {
  switch (o) {
    case ChangeOutcome::kNone:
      return "none";
    case ChangeOutcome::kHandling:
      return "handling";
    case ChangeOutcome::kBackupStopped:
      return "backup_stopped";
    case ChangeOutcome::kBackupStarted:
      return "backup_started";
    case ChangeOutcome::kFailed:
      return "failed";
  }
  return "";
}

const char* WaiterText(TaskWaiter w) {
  // Any value other than kFolderChange reads as a restart request, here and in WaiterCode; a third
  // waiter needs both changed.
  return w == TaskWaiter::kFolderChange ? "mudança nas pastas" : "solicitação de reinício";
}

const char* WaiterCode(TaskWaiter w) {
  return w == TaskWaiter::kFolderChange ? "folder_change" : "restart_request";
}

const char* PollResultCode(PollResult r) {
  switch (r) {
    case PollResult::kNotYet:
      return "not_yet";
    case PollResult::kRunning:
      return "running";
    case PollResult::kNoRequests:
      return "no_requests";
    case PollResult::kCarriedOut:
      return "carried_out";
    case PollResult::kConnectFailed:
      return "connect_failed";
    case PollResult::kFailed:
      return "failed";
  }
  return "";
}

// A pid of 0 stands for no process and shows as "-"; the JSON document keeps the number 0.
std::string PidText(std::uint32_t pid) { return pid == 0 ? std::string("-") : std::to_string(pid); }

// One item of the person's rendering.  Its texts may come from outside (a
// server's error message, a folder's name): each stays on its line and
// reaches the terminal without control characters, as in the activity log.
void Line(std::string& out, const std::string& label, const std::string& value) {
  // The label is cleaned too, because callers put a folder's role or a process's image name in it.
  out += PrintableLogText(label);
  out += ": ";
  out += PrintableLogText(value);
  out += '\n';
}

// The status document keeps its keys in the order written, for people
// reading it too.
using Json = nlohmann::ordered_json;

// A missing time becomes null, not an empty string. A plain LocalTime such as `s.now` converts to
// the optional by itself.
Json TimeJson(const std::optional<LocalTime>& t) {
  return t ? Json(TimeText(*t, 'T')) : Json(nullptr);
}

}  // namespace

const char* ChangeOutcomeText(ChangeOutcome o) {
  switch (o) {
    case ChangeOutcome::kNone:
      return "nenhuma";
    case ChangeOutcome::kHandling:
      return "em tratamento";
    case ChangeOutcome::kBackupStopped:
      return "serviço do CvBackup parado";
    case ChangeOutcome::kBackupStarted:
      return "serviço do CvBackup iniciado";
    case ChangeOutcome::kFailed:
      return "falhou";
  }
  return "";
}

const char* PollResultText(PollResult r) {
  switch (r) {
    case PollResult::kNotYet:
      return "ainda não verificado";
    case PollResult::kRunning:
      return "em andamento";
    case PollResult::kNoRequests:
      return "nenhuma solicitação";
    case PollResult::kCarriedOut:
      return "solicitação atendida";
    case PollResult::kConnectFailed:
      return "falha de conexão";
    case PollResult::kFailed:
      return "falhou";
  }
  return "";
}

std::string StatusText(const ServiceStatus& s) {
  std::string out;
  Line(out, "Versão", s.version + " (" + s.platform + ")");
  Line(out, "Processo", std::to_string(s.pid));
  Line(out, "Em execução desde", When(s.started));
  Line(out, "Agora", TimeText(s.now, ' '));
  Line(out, "Arquivo de configurações", s.settings_path);
  Line(out, "Arquivo de configuração do cliente", s.config_path);
  Line(out, "Servidor central", s.central_server.empty() ? "-" : s.central_server);
  for (const WatchedFolderStatus& f : s.folders) {
    // The watch count shows only for a watched folder, as in "Pasta monitorada (scripts): <path> -
    // monitorada, 3 watch(es)".
    Line(out, "Pasta monitorada (" + f.role + ")",
         f.path + (f.watched ? " - monitorada, " + std::to_string(f.watches) + " watch(es)"
                             : std::string(" - não monitorada")));
  }
  // `seen` decides whether there was a change at all; without it the outcome and the end time are
  // not looked at.
  if (s.change.seen) {
    std::string change = When(s.change.seen) + " - " + ChangeOutcomeText(s.change.outcome);
    // Only the clock time is added, since the date stands at the start of the line: "2026-12-17
    // 12:03:10 - serviço do CvBackup parado às 12:05:10".
    if (s.change.done) change += " às " + ClockOf(s.change.done);
    Line(out, "Última mudança", change);
  } else {
    Line(out, "Última mudança", "nenhuma");
  }
  if (s.task_wait.waiting) {
    Line(out, "Aguardando término de tarefa",
         "desde " + When(s.task_wait.since) + ", " + std::to_string(s.task_wait.questions) +
             " pergunta(s) ao banco do backup (" + WaiterText(s.task_wait.waiter) + ")");
  } else {
    Line(out, "Aguardando término de tarefa", "não");
  }
  // Three cases, tested in this order: never asked, asked with a failure, answered. The failure
  // comes before `task_running`, so that flag is not presented as an answer when the question
  // failed.
  if (!s.probe.at) {
    Line(out, "Última consulta ao banco do backup", "nunca");
  } else if (!s.probe.failure.empty()) {
    Line(out, "Última consulta ao banco do backup",
         When(s.probe.at) + " - falha: " + s.probe.failure);
  } else {
    Line(out, "Última consulta ao banco do backup",
         When(s.probe.at) + " - " +
             (s.probe.task_running ? "tarefa em andamento" : "nenhuma tarefa"));
  }
  // The failure text and the next time are added only when present; the result and the count are
  // in the line in every case.
  std::string poll = "última " + When(s.poll.last_tick) + " - " + PollResultText(s.poll.result);
  if (!s.poll.failure.empty()) poll += ": " + s.poll.failure;
  if (s.poll.next_due) poll += "; próxima " + When(s.poll.next_due);
  poll += "; atendidas desde o início: " + std::to_string(s.poll.carried_out);
  Line(out, "Solicitações de reinício", poll);
  std::string nightly = "próximo " + When(s.nightly.next_midnight);
  // Attempts and pids belong to a recorded restart, so they are left out without `last_at`. A
  // restart whose new pid is still 0 ends in "pid 812 -> -".
  if (s.nightly.last_at) {
    nightly += "; último " + When(s.nightly.last_at) +
               (s.nightly.in_progress ? " (em andamento)" : "") + ", " +
               std::to_string(s.nightly.attempts) + " tentativa(s), pid " +
               PidText(s.nightly.old_pid) + " -> " + PidText(s.nightly.new_pid);
  } else {
    nightly += "; último: nenhum";
  }
  Line(out, "Reinício noturno do SrvApl", nightly);
  Line(out, "Watchdog",
       std::to_string(s.watchdog.starts) + " início(s) do CvBackup, último " +
           When(s.watchdog.last_start));
  for (const SiblingStatus& p : s.siblings) {
    Line(out, "Processo " + p.image,
         p.pid == 0 ? std::string("não está em execução") : "pid " + std::to_string(p.pid));
  }
  Line(out, "Falhas relatadas ao log de eventos", std::to_string(s.event_log_failures));
  return out;
}

// Fields are written even where the text leaves them out, so a tool finds the same keys in every
// document.
std::string StatusJson(const ServiceStatus& s) {
  Json json;
  json["version"] = s.version;
  json["platform"] = s.platform;
  json["pid"] = s.pid;
  json["started"] = TimeJson(s.started);
  json["now"] = TimeJson(s.now);
  json["settings_file"] = s.settings_path;
  json["configuration_file"] = s.config_path;
  json["central_server"] = s.central_server;
  // Starting from an explicit array makes an empty folder list come out as [] and not as null; the
  // siblings below do the same.
  Json folders = Json::array();
  for (const WatchedFolderStatus& f : s.folders) {
    Json folder;
    folder["role"] = f.role;
    folder["path"] = f.path;
    folder["watched"] = f.watched;
    // The cast stores the count as a signed 64-bit number, whatever integer type the field has.
    folder["watches"] = static_cast<std::int64_t>(f.watches);
    folders.push_back(std::move(folder));
  }
  json["folders"] = std::move(folders);
  // The first use of the key creates the member, and the first assignment through the reference
  // makes it an object. ordered_json keeps its members in a vector, so adding another key to
  // `json` may move them: finish with each such reference before the next top-level key is
  // written.
  Json& change = json["last_change"];
  change["seen"] = TimeJson(s.change.seen);
  change["outcome"] = ChangeOutcomeCode(s.change.outcome);
  change["done"] = TimeJson(s.change.done);
  Json& wait = json["task_wait"];
  wait["waiting"] = s.task_wait.waiting;
  // Outside a wait the waiter, start and question count are written as "", null and 0, so values
  // left in the status from an earlier wait do not look current.
  wait["for"] = s.task_wait.waiting ? WaiterCode(s.task_wait.waiter) : "";
  wait["since"] = TimeJson(s.task_wait.waiting ? s.task_wait.since : std::nullopt);
  wait["questions"] = s.task_wait.waiting ? s.task_wait.questions : 0;
  Json& probe = json["probe"];
  probe["at"] = TimeJson(s.probe.at);
  // Written as it stands even when `failure` has text or `at` is null; a reader has to look at
  // those two first.
  probe["task_running"] = s.probe.task_running;
  probe["failure"] = s.probe.failure;
  Json& poll = json["restart_requests"];
  poll["last_tick"] = TimeJson(s.poll.last_tick);
  poll["result"] = PollResultCode(s.poll.result);
  poll["failure"] = s.poll.failure;
  poll["next_due"] = TimeJson(s.poll.next_due);
  poll["carried_out"] = s.poll.carried_out;
  Json& nightly = json["nightly_restart"];
  nightly["next_midnight"] = TimeJson(s.nightly.next_midnight);
  nightly["in_progress"] = s.nightly.in_progress;
  nightly["last"] = TimeJson(s.nightly.last_at);
  nightly["attempts"] = s.nightly.attempts;
  // Pids are plain numbers here, with 0 where the text shows "-".
  nightly["old_pid"] = s.nightly.old_pid;
  nightly["new_pid"] = s.nightly.new_pid;
  Json& watchdog = json["watchdog"];
  watchdog["starts"] = s.watchdog.starts;
  watchdog["last_start"] = TimeJson(s.watchdog.last_start);
  Json siblings = Json::array();
  for (const SiblingStatus& p : s.siblings) {
    Json sibling;
    sibling["service"] = p.service;
    sibling["image"] = p.image;
    sibling["pid"] = p.pid;
    siblings.push_back(std::move(sibling));
  }
  json["siblings"] = std::move(siblings);
  json["event_log_failures"] = s.event_log_failures;
  // Compact; text that is not valid UTF-8 (a folder name from an old code
  // page) becomes U+FFFD, so the document always parses.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// The first state that holds wins: nightly restart, then task wait, then running poll, then the
// idle summary. When a wait and a running poll hold together, the line names the wait.
std::string StatusLine(const ServiceStatus& s) {
  if (s.nightly.in_progress) {
    return "Reiniciando o SrvApl desde " + ClockOf(s.nightly.last_at) + ", tentativa " +
           std::to_string(s.nightly.attempts);
  }
  if (s.task_wait.waiting) {
    return "Aguardando término de tarefa desde " + ClockOf(s.task_wait.since) + ", pergunta " +
           std::to_string(s.task_wait.questions) + " (" + WaiterText(s.task_wait.waiter) + ")";
  }
  if (s.poll.result == PollResult::kRunning) {
    return "Verificando solicitações de reinício desde " + ClockOf(s.poll.last_tick);
  }
  // Gives, for instance, "Em operação; solicitações: nenhuma solicitação, próxima 12:13:10; última
  // mudança 12:03:10"; the last two parts appear only when their times are set.
  std::string line = "Em operação; solicitações: " + std::string(PollResultText(s.poll.result));
  if (s.poll.next_due) line += ", próxima " + ClockOf(s.poll.next_due);
  if (s.change.seen) line += "; última mudança " + ClockOf(s.change.seen);
  return line;
}

}  // namespace cvb
