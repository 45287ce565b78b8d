#include "service/status_text.h"

#include <cstdio>

#include "base/json_writer.h"

namespace cvb {

namespace {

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
  if (!t) return "--:--:--";
  return TimeText(*t, ' ').substr(11);
}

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
  return w == TaskWaiter::kFolderChange ? "mudança nas pastas" : "solicitação de reinício";
}

const char* WaiterCode(TaskWaiter w) {
  return w == TaskWaiter::kFolderChange ? "folder_change" : "restart_request";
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

std::string PidText(std::uint32_t pid) { return pid == 0 ? std::string("-") : std::to_string(pid); }

void Line(std::string& out, const std::string& label, const std::string& value) {
  out += label;
  out += ": ";
  out += value;
  out += '\n';
}

void JsonTime(JsonWriter& json, const char* key, const std::optional<LocalTime>& t) {
  json.Key(key);
  if (t) {
    json.String(TimeText(*t, 'T'));
  } else {
    json.Null();
  }
}

void JsonText(JsonWriter& json, const char* key, const std::string& text) {
  json.Key(key);
  json.String(text);
}

void JsonNumber(JsonWriter& json, const char* key, std::int64_t n) {
  json.Key(key);
  json.Number(n);
}

void JsonBool(JsonWriter& json, const char* key, bool b) {
  json.Key(key);
  json.Bool(b);
}

}  // namespace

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
    Line(out, "Pasta monitorada (" + f.role + ")",
         f.path + (f.watched ? " - monitorada, " + std::to_string(f.watches) + " watch(es)"
                             : std::string(" - não monitorada")));
  }
  if (s.change.seen) {
    std::string change = When(s.change.seen) + " - " + ChangeOutcomeText(s.change.outcome);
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
  std::string poll = "última " + When(s.poll.last_tick) + " - " + PollResultText(s.poll.result);
  if (!s.poll.failure.empty()) poll += ": " + s.poll.failure;
  if (s.poll.next_due) poll += "; próxima " + When(s.poll.next_due);
  poll += "; atendidas desde o início: " + std::to_string(s.poll.carried_out);
  Line(out, "Solicitações de reinício", poll);
  std::string nightly = "próximo " + When(s.nightly.next_midnight);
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

std::string StatusJson(const ServiceStatus& s) {
  JsonWriter json;
  json.BeginObject();
  JsonText(json, "version", s.version);
  JsonText(json, "platform", s.platform);
  JsonNumber(json, "pid", s.pid);
  JsonTime(json, "started", s.started);
  JsonTime(json, "now", s.now);
  JsonText(json, "settings_file", s.settings_path);
  JsonText(json, "configuration_file", s.config_path);
  JsonText(json, "central_server", s.central_server);
  json.Key("folders");
  json.BeginArray();
  for (const WatchedFolderStatus& f : s.folders) {
    json.BeginObject();
    JsonText(json, "role", f.role);
    JsonText(json, "path", f.path);
    JsonBool(json, "watched", f.watched);
    JsonNumber(json, "watches", static_cast<std::int64_t>(f.watches));
    json.EndObject();
  }
  json.EndArray();
  json.Key("last_change");
  json.BeginObject();
  JsonTime(json, "seen", s.change.seen);
  JsonText(json, "outcome", ChangeOutcomeCode(s.change.outcome));
  JsonTime(json, "done", s.change.done);
  json.EndObject();
  json.Key("task_wait");
  json.BeginObject();
  JsonBool(json, "waiting", s.task_wait.waiting);
  JsonText(json, "for", s.task_wait.waiting ? WaiterCode(s.task_wait.waiter) : "");
  JsonTime(json, "since", s.task_wait.waiting ? s.task_wait.since : std::nullopt);
  JsonNumber(json, "questions", s.task_wait.waiting ? s.task_wait.questions : 0);
  json.EndObject();
  json.Key("probe");
  json.BeginObject();
  JsonTime(json, "at", s.probe.at);
  JsonBool(json, "task_running", s.probe.task_running);
  JsonText(json, "failure", s.probe.failure);
  json.EndObject();
  json.Key("restart_requests");
  json.BeginObject();
  JsonTime(json, "last_tick", s.poll.last_tick);
  JsonText(json, "result", PollResultCode(s.poll.result));
  JsonText(json, "failure", s.poll.failure);
  JsonTime(json, "next_due", s.poll.next_due);
  JsonNumber(json, "carried_out", s.poll.carried_out);
  json.EndObject();
  json.Key("nightly_restart");
  json.BeginObject();
  JsonTime(json, "next_midnight", s.nightly.next_midnight);
  JsonBool(json, "in_progress", s.nightly.in_progress);
  JsonTime(json, "last", s.nightly.last_at);
  JsonNumber(json, "attempts", s.nightly.attempts);
  JsonNumber(json, "old_pid", s.nightly.old_pid);
  JsonNumber(json, "new_pid", s.nightly.new_pid);
  json.EndObject();
  json.Key("watchdog");
  json.BeginObject();
  JsonNumber(json, "starts", s.watchdog.starts);
  JsonTime(json, "last_start", s.watchdog.last_start);
  json.EndObject();
  json.Key("siblings");
  json.BeginArray();
  for (const SiblingStatus& p : s.siblings) {
    json.BeginObject();
    JsonText(json, "service", p.service);
    JsonText(json, "image", p.image);
    JsonNumber(json, "pid", p.pid);
    json.EndObject();
  }
  json.EndArray();
  JsonNumber(json, "event_log_failures", s.event_log_failures);
  json.EndObject();
  return json.Text() + "\n";
}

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
  std::string line = "Em operação; solicitações: " + std::string(PollResultText(s.poll.result));
  if (s.poll.next_due) line += ", próxima " + ClockOf(s.poll.next_due);
  if (s.change.seen) line += "; última mudança " + ClockOf(s.change.seen);
  return line;
}

}  // namespace cvb
