# shellcheck shell=bash
# Sourced by the systemd scenario runner: a Debian 12 container booted with
# systemd-nspawn, and commands run in it.
#
# The container's root is the cached one (scripts/systemd/debian_root.sh),
# mounted read-only under a tmpfs overlay (--volatile=overlay): what a run
# writes is gone at power-off and the cache stays clean.  It has a network
# namespace of its own with only a loopback (--private-network).  The
# container registers with no machine manager and keeps the caller's cgroup
# (--register=no --keep-unit: PID 1 here need not be systemd, and there is no
# system bus).  Without D-Bus inside, commands enter it with nsenter and talk
# to its systemd over systemd's private socket.

container_pid=""  # systemd-nspawn's
leader=""         # the container's PID 1, as this pid namespace sees it

# Says why this machine cannot boot the container (empty when it can).
container_unavailable() {
  if [[ $EUID -ne 0 ]]; then echo "not running as root"; return; fi
  local tool
  for tool in systemd-nspawn nsenter debootstrap; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed"; return; }
  done
  if [[ ! -d /sys/fs/cgroup ]] || ! grep -q cgroup /proc/self/mounts; then
    echo "no cgroup file system is mounted"; return
  fi
  if [[ -z "$(grep -E '^[^ ]+ /sys/fs/cgroup(/unified|/systemd)? (cgroup2|cgroup) ' /proc/self/mounts)" ]]; then
    echo "neither a unified nor a systemd cgroup hierarchy is mounted"; return
  fi
}

# boot_container ROOT MACHINE LOG: boots and waits until the container's
# systemd says the system is running.
boot_container() {
  local root="$1" machine="$2" log="$3"
  setsid systemd-nspawn -q -D "$root" --volatile=overlay -b --register=no --keep-unit \
    --private-network -M "$machine" --console=read-only </dev/null >"$log" 2>&1 &
  container_pid=$!
  local i exe child
  for ((i = 0; i < 200; i++)); do
    kill -0 "$container_pid" 2>/dev/null || { cat "$log" >&2; return 1; }
    for child in $(pgrep -P "$container_pid" || true); do
      exe="$(readlink "/proc/$child/exe" 2>/dev/null || true)"
      if [[ "$exe" == */systemd && "$exe" != */systemd-nspawn ]]; then leader="$child"; fi
    done
    [[ -z "$leader" ]] || break
    sleep 0.1
  done
  [[ -n "$leader" ]] || { echo "the container's systemd did not appear" >&2; cat "$log" >&2; return 1; }
  # Its private socket appears early in the boot; then it can be asked to
  # wait for the end of the boot.
  local state=""
  for ((i = 0; i < 900; i++)); do
    kill -0 "$container_pid" 2>/dev/null || { cat "$log" >&2; return 1; }
    [[ -S "$(container_path /run/systemd/private)" ]] && break
    sleep 0.1
  done
  state="$(in_container timeout 90 systemctl is-system-running --wait 2>&1 || true)"
  if [[ "$state" != running ]]; then
    echo "the container's systemd is '$state', not running" >&2
    in_container systemctl --failed --no-pager >&2 || true
    return 1
  fi
}

# Powers the container off (nspawn hands SIGTERM on to the container's init
# as a power-off request) and waits for nspawn to end; after 30 s it is killed.
poweroff_container() {
  [[ -n "$container_pid" ]] || return 0
  if kill -0 "$container_pid" 2>/dev/null; then
    kill -TERM "$container_pid" 2>/dev/null || true
    local i
    for ((i = 0; i < 300; i++)); do
      kill -0 "$container_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$container_pid" 2>/dev/null; then
      echo "the container did not power off in 30 s: killing it" >&2
      kill -KILL "$container_pid" 2>/dev/null || true
    fi
  fi
  wait "$container_pid" 2>/dev/null || true
  container_pid=""
  leader=""
}

# Runs a command in the container: every namespace of its PID 1, a clean
# environment.
in_container() {
  nsenter -t "$leader" -a -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin SYSTEMD_PAGER= \
    SYSTEMD_COLORS=0 LANG=C.UTF-8 "$@"
}

# The container's file system as seen from here.
container_path() { echo "/proc/$leader/root$1"; }
