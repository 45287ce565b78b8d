/*
 * Starts a program with a merged environment, sends its output to files and polls for its end. The
 * constructor spawns the child; Wait reaps it and stores the status, after which pid_ is no longer
 * signalled or waited for. RunToEnd ties start, wait and reading of the output together for one
 * call. The file helpers below serve this and the tests directly.
 */
#include "harness/child_process.h"

#include "harness/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace cvb::test {

namespace {
std::atomic<int> counter{0};
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env, const std::string& dir) {
  // The count runs over the whole test process, so children sharing one `dir` get separate files:
  // child0.out, child1.out.
  const int n = counter++;
  out_path_ = dir + "/child" + std::to_string(n) + ".out";
  err_path_ = dir + "/child" + std::to_string(n) + ".err";

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    // Splits at the first '=' only: "A=b=c" gives the key A and the value "b=c".
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v == "\x01unset") {
      merged.erase(k);
    } else {
      merged[k] = v;
    }
  }
  // Filled completely before pointers are taken, since a growing vector moves its strings and
  // would leave envp dangling.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // The child starts with no signal blocked, whatever the test thread has.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without this flag posix_spawn ignores the mask set above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const int rc = posix_spawn(&pid_, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

ChildProcess::~ChildProcess() {
  // Once reaped, the pid may belong to another process and must not be killed.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void ChildProcess::Signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

// Looks before checking the deadline, so a zero limit still gets one look. On nullopt the child
// runs on and Wait may be called again.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (reaped_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // An exit with 3 gives 3; an end by SIGKILL gives -9.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ChildProcess::Stdout() const { return ReadFile(out_path_); }
std::string ChildProcess::Stderr() const { return ReadFile(err_path_); }

int RunToEnd(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& dir, std::string* out, std::string* err,
             std::chrono::milliseconds limit) {
  ChildProcess child(argv, env, dir);
  const std::optional<int> status = child.Wait(limit);
  // Output is handed over before the time-out is raised, so the caller has it in both cases; the
  // destructor then kills a child still running.
  if (out != nullptr) *out = child.Stdout();
  if (err != nullptr) *err = child.Stderr();
  if (!status) throw std::runtime_error(argv[0] + " did not end in time");
  return *status;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested at least once, even with a zero limit.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string MakeTempDir(const std::string& name) {
  // Kept after the test, for a look at what the service left.
  const char* base = std::getenv("CVB_TEST_RUN_DIR");
  // An empty variable counts as unset.
  return MakeFreshFolder(name, (base != nullptr && *base != '\0') ? base : "/tmp/cvb-tests")
      .string();
}

}  // namespace cvb::test
