# Sourced by the test-server scripts.
#
# Runs a command with only its standard input, output and error open: a
# server must not hold a lock file or a pipe of whoever started it (a
# `flock ... ctest` that restarted a server would otherwise stay locked, and a
# caller's $(...) would never see its end of file).
exec_detached() {
  local fd
  for fd in $(ls "/proc/$BASHPID/fd"); do
    if ((fd > 2)); then eval "exec $fd>&-"; fi
  done
  exec setsid "$@"
}
