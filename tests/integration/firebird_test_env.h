#pragma once

// The Firebird test server that scripts/firebird_server.sh starts, as the
// integration tests reach it, and programs they run: isql-fb on the server,
// the service's own executable.

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/owner_posix.h"

namespace cvb::test {

struct FbServer {
  std::string host, port, database, user, password;
  std::string Connection(const std::string& port_text) const {
    return host + "/" + port_text + ":" + database;
  }
  std::string Connection() const { return Connection(port); }
};

// The server's environment, or a failure that says how to get it.
inline std::optional<FbServer> FbServerFromEnvironment(std::string& missing) {
  FbServer s;
  const std::pair<const char*, std::string*> vars[] = {
      {"CVB_FB_HOST", &s.host}, {"CVB_FB_PORT", &s.port},         {"CVB_FB_DATABASE", &s.database},
      {"CVB_FB_USER", &s.user}, {"CVB_FB_PASSWORD", &s.password},
  };
  for (const auto& [name, value] : vars) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
      missing = name;
      return std::nullopt;
    }
    *value = text;
  }
  return s;
}

// The server's environment for a test; fails the current test with a message
// that says how to start the server when a variable is missing.
inline bool GetFbTestServer(FbServer& out) {
  std::string missing;
  auto server = FbServerFromEnvironment(missing);
  if (!server) {
    ADD_FAILURE() << missing
                  << " is not set: these tests need the Firebird test server. Run "
                     "scripts/test.sh, or eval \"$(scripts/firebird_server.sh start)\" "
                     "before running integration_tests";
    return false;
  }
  out = *server;
  return true;
}

struct ProgramResult {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out, err;
};

// Runs `argv` (looked up in PATH) with exactly the environment `env`, feeds
// it `input` and collects what it writes.  Raises when it cannot be started.
inline ProgramResult RunProgram(std::vector<std::string> argv, std::vector<std::string> env,
                                const std::string& input) {
  PipeEnds in = MakePipe();
  PipeEnds out = MakePipe();
  PipeEnds err = MakePipe();
  if (!in.read || !out.read || !err.read) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are the child's alone.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  if (rc != 0) throw std::runtime_error("cannot run " + argv[0]);
  (void)!write(in.write.get(), input.data(), input.size());
  in.write.reset();
  ProgramResult result;
  UniqueFd* sources[2] = {&out.read, &err.read};
  pollfd fds[2] = {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  for (int open = 2; open > 0;) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        sources[i]->reset();
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// PATH of the test process, for the programs it runs.
inline std::vector<std::string> BaseEnvironment() {
  std::vector<std::string> env;
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  return env;
}

// Runs `script` through isql-fb on the test server, as its administrator.
// Returns isql's output; raises when isql fails.
inline std::string Isql(const FbServer& server, const std::string& script) {
  // The password goes through isql's environment, never its command line.
  std::vector<std::string> env = BaseEnvironment();
  env.push_back("ISC_USER=" + server.user);
  env.push_back("ISC_PASSWORD=" + server.password);
  const ProgramResult r =
      RunProgram({"isql-fb", "-q", "-bail", server.Connection()}, env, script + "\nCOMMIT;\n");
  if (r.exit_code != 0) throw std::runtime_error("isql-fb failed: " + r.out + r.err);
  return r.out;
}

}  // namespace cvb::test
