// Windows: the MySQL client (libmysql.dll / libmariadb.dll) is not loaded by
// this build yet.  Every connection fails with a clear message, which the
// request poll logs as any failed poll.
#include <stdexcept>

#include "supervision/system_clients.h"

namespace cvb {

namespace {
[[noreturn]] void Unavailable() {
  throw std::runtime_error("libmysql.dll: the MySQL client is not available on this build yet");
}

class UnavailableConnection : public MySqlConnection {
 public:
  bool Connected() override { return false; }
  void Connect(const MySqlParams&) override { Unavailable(); }
  void Disconnect() override {}
  std::size_t QueryRowCount(const std::string&) override { Unavailable(); }
  void Execute(const std::string&) override { Unavailable(); }
  std::string Escape(const std::string&) override { Unavailable(); }
};

class UnavailableMySqlClient : public MySqlClient {
 public:
  std::unique_ptr<MySqlConnection> NewConnection() override {
    return std::make_unique<UnavailableConnection>();
  }
};
}  // namespace

std::unique_ptr<MySqlClient> MakeSystemMySqlClient() {
  return std::make_unique<UnavailableMySqlClient>();
}

}  // namespace cvb
