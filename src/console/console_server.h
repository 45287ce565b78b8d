#pragma once

// The console's web server: the pages, the operators' sessions and the
// connections to the central database.

#include <chrono>
#include <memory>
#include <string>

#include "clients/mysql_client.h"
#include "console/console_settings.h"

namespace cvb::console {

struct ServerOptions {
  // A failed login answers after this long, and after `lock_after` failures
  // in a row for one name or one address, further tries of that name or
  // address are refused unchecked for `lock_for`, doubled at each further
  // failure (at most an hour).
  std::chrono::milliseconds failed_login_delay{1000};
  int lock_after = 5;
  std::chrono::seconds lock_for{30};
  // A session ends after this long without a request, or this long in all.
  std::chrono::seconds session_idle{std::chrono::minutes(30)};
  std::chrono::seconds session_max{std::chrono::hours(12)};
};

class ConsoleServer {
 public:
  ConsoleServer(ConsoleSettings settings, std::unique_ptr<MySqlClient> client,
                ServerOptions options = {});
  ~ConsoleServer();
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;

  // Binds to the settings' address and port (port 0: any free one) and gives
  // the port; raises when it cannot (or when the TLS files do not load).
  int Bind();
  // Serves until Stop; from any thread.
  void Run();
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cvb::console
