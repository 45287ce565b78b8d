/* A stand-in for a sibling service: runs until it is asked to stop (SIGTERM
 * or SIGINT).  It is copied under the sibling's image name (CvBackup.exe,
 * CvClienteServidor.exe) for the demo and the acceptance tests. */
#include <signal.h>
#include <unistd.h>

static volatile sig_atomic_t stop_requested = 0;

static void on_stop(int sig) {
  (void)sig;
  stop_requested = 1;
}

int main(void) {
  struct sigaction sa;
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGTERM, &sa, 0);
  sigaction(SIGINT, &sa, 0);
  while (!stop_requested) pause();
  return 0;
}
