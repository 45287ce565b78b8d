/* A stand-in service-control tool.  When a file "<own executable>.record"
 * exists, appends one line to it describing how it was started:
 *   argv=<arg0>|<arg1>|...  stdio=<1 when 0, 1 and 2 are /dev/null>
 *   extra_fds=<descriptors open above 2>  sigmask_empty=<0|1>
 *   sigpipe_default=<0|1>
 * and exits 0.  Without the file it only exits. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int IsDevNull(int fd, const struct stat* null_st) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  return S_ISCHR(st.st_mode) && st.st_rdev == null_st->st_rdev;
}

static int ExtraFds(void) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == NULL) return -1;
  int own = dirfd(dir);
  int count = 0;
  struct dirent* e;
  while ((e = readdir(dir)) != NULL) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    if (fd > 2 && fd != own) ++count;
  }
  closedir(dir);
  return count;
}

int main(int argc, char** argv) {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 16);
  if (n <= 0) return 0;
  exe[n] = '\0';
  strcat(exe, ".record");
  /* Measured before the record file itself is opened. */
  struct stat null_st;
  int stdio_null = stat("/dev/null", &null_st) == 0 && IsDevNull(0, &null_st) &&
                   IsDevNull(1, &null_st) && IsDevNull(2, &null_st);
  int extra = ExtraFds();
  sigset_t mask;
  sigprocmask(SIG_SETMASK, NULL, &mask);
  int mask_empty = 1;
  for (int s = 1; s < SIGRTMIN; ++s) {
    if (sigismember(&mask, s)) mask_empty = 0;
  }
  struct sigaction pipe_action;
  sigaction(SIGPIPE, NULL, &pipe_action);
  int pipe_default = pipe_action.sa_handler == SIG_DFL;

  int out = open(exe, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (out < 0) return 0;
  char line[8192];
  int len = snprintf(line, sizeof line, "argv=");
  for (int i = 0; i < argc && len < (int)sizeof line; ++i) {
    len += snprintf(line + len, sizeof line - len, "%s%s", i ? "|" : "", argv[i]);
  }
  if (len < (int)sizeof line) {
    len += snprintf(line + len, sizeof line - len,
                    " stdio=%d extra_fds=%d sigmask_empty=%d sigpipe_default=%d\n", stdio_null,
                    extra, mask_empty, pipe_default);
  }
  if (len > (int)sizeof line) len = sizeof line;
  (void)!write(out, line, len);
  close(out);
  return 0;
}
