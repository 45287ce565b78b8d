#include "host/systemd_unit.h"

#include <stdexcept>

#include "base/identity.h"

namespace cvb {

namespace {

bool HasControlCharacter(const std::string& text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

void CheckPath(const char* what, const std::string& path) {
  if (path.empty() || path[0] != '/') {
    throw std::runtime_error(std::string("The ") + what + " \"" + path +
                             "\" is not an absolute path.");
  }
  if (HasControlCharacter(path)) {
    throw std::runtime_error(std::string("The ") + what +
                             " holds a control character (a line break, say): it cannot go "
                             "into the unit.");
  }
}

// One word of a unit line: C escapes for backslash and quotes, "%" doubled
// (systemd's specifiers), "$" doubled where systemd expands variables
// (ExecStart); in double quotes when it holds a blank.
std::string UnitWord(const std::string& text, bool exec_line) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\':
      case '"':
      case '\'':
        out += '\\';
        out += c;
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += exec_line ? "$$" : "$";
        break;
      default:
        out += c;
    }
  }
  return out.find(' ') == std::string::npos ? out : "\"" + out + "\"";
}

}  // namespace

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string SystemdUnitText(const std::string& executable, const std::string& settings) {
  CheckPath("executable's path", executable);
  if (!settings.empty()) CheckPath("settings file's path (CVBACKUP_UPT_SETTINGS)", settings);
  const std::string folder = FolderOf(executable);
  // Paths of ReadWritePaths= keep their backslashes: such a folder is refused
  // rather than written in a way systemd might read otherwise.
  if (folder.find_first_of("\\\"'") != std::string::npos) {
    throw std::runtime_error("The executable's folder \"" + folder +
                             "\" holds a quote or a backslash: it cannot go into the unit.");
  }

  std::string text;
  text += "[Unit]\n";
  text += std::string("Description=") + kDisplayName + "\n";
  text += "Wants=network-online.target\n";
  text += "After=network-online.target\n\n";
  text += "[Service]\n";
  text += "Type=notify\n";
  text += "NotifyAccess=main\n";
  text += "ExecStart=" + UnitWord(executable, true) + "\n";
  if (!settings.empty()) {
    // The whole assignment in one quoted word, as systemd reads Environment=.
    const std::string word = UnitWord("CVBACKUP_UPT_SETTINGS=" + settings, false);
    text += "Environment=" + (word.front() == '"' ? word : "\"" + word + "\"") + "\n";
  }
  // A start that fails (settings wrong, say) or a crash is tried again, every
  // 30 s so that a lasting fault does not flood the journal.
  text += "Restart=on-failure\n";
  text += "RestartSec=30s\n";
  // A stop sends SIGTERM to the main process alone: the service then issues
  // the start a nightly restart owes and waits for the service-control tool
  // it started, which must not be ended before it has spoken (nor run with
  // the stop signals blocked, a state that whatever the tool starts would
  // inherit).  Once the main process has ended, what is left of the unit's
  // processes gets SIGKILL, as with the default mode.
  text += "KillMode=mixed\n";
  // The process holds passwords: never a core file.
  text += "LimitCORE=0\n";
  // What slips through the service's own bounds (a flood of watched folders,
  // an answer of the central server) ends in a restart, not in the machine's
  // memory: about 10 MB resident in operation; the limit leaves room for the
  // client libraries, the kernel's memory for up to 8,192 folder watches and
  // the service-control tools it runs, which count in the same cgroup.  Swap
  // is not a way around it (and the passwords the process holds stay off the
  // disk).
  text += "MemoryMax=128M\n";
  text += "MemorySwapMax=0\n";
  // The sandbox.  The service runs as root because it stops and starts
  // sibling units through the service-control tool (systemctl talks to PID 1
  // over its private socket, which checks for uid 0, not a capability); the
  // units it starts run outside this sandbox.  It keeps two capabilities:
  // CAP_SYS_PTRACE to read /proc/PID/exe of processes of other accounts (the
  // process lookup), CAP_DAC_READ_SEARCH to read the client configuration file
  // and the watched folders whoever owns them.  It writes only its activity
  // log, beside the executable.
  text += "UMask=0027\n";
  text += "NoNewPrivileges=yes\n";
  text += "CapabilityBoundingSet=CAP_SYS_PTRACE CAP_DAC_READ_SEARCH\n";
  text += "ProtectSystem=strict\n";
  std::string rw_folder = folder;
  for (std::size_t at = 0; (at = rw_folder.find('%', at)) != std::string::npos; at += 2) {
    rw_folder.insert(at, "%");
  }
  if (rw_folder.find(' ') != std::string::npos) rw_folder = "\"" + rw_folder + "\"";
  text += "ReadWritePaths=" + rw_folder + "\n";
  // ProtectSystem=strict leaves /dev alone, and the API file systems that
  // ProtectKernelTunables= and ProtectControlGroups= mount make /run
  // writable again: both named here.  /run and /dev/shm are shared with the
  // rest of the system (the service needs neither: its sockets, systemd's
  // and syslog's, are reached without a write).
  text += "ReadOnlyPaths=/run /dev/shm\n";
  // The status socket's folder, /run/CorvaneSistemasBackup_upt: made by
  // systemd at each start (root's, mode 0750) and removed at the stop; the
  // one place under /run the service writes.
  text += std::string("RuntimeDirectory=") + kServiceName + "\n";
  text += "RuntimeDirectoryMode=0750\n";
  // Read-only, not hidden: the repository folders may lie under /home.
  text += "ProtectHome=read-only\n";
  text += "PrivateTmp=yes\n";
  text += "PrivateDevices=yes\n";
  text += "PrivateIPC=yes\n";
  text += "ProtectKernelTunables=yes\n";
  text += "ProtectKernelModules=yes\n";
  text += "ProtectKernelLogs=yes\n";
  text += "ProtectControlGroups=yes\n";
  text += "ProtectClock=yes\n";
  text += "ProtectHostname=yes\n";
  // syslog and systemctl (AF_UNIX), the two databases (AF_INET, AF_INET6).
  text += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n";
  text += "RestrictNamespaces=yes\n";
  text += "RestrictRealtime=yes\n";
  text += "RestrictSUIDSGID=yes\n";
  text += "LockPersonality=yes\n";
  text += "MemoryDenyWriteExecute=yes\n";
  text += "RemoveIPC=yes\n";
  text += "KeyringMode=private\n";
  text += "SystemCallArchitectures=native\n";
  text += "SystemCallFilter=@system-service\n";
  // A call outside the list fails instead of killing the process.
  text += "SystemCallErrorNumber=EPERM\n";
  text += "\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

}  // namespace cvb
