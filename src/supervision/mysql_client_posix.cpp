#include <stdexcept>

#include "supervision/system_clients.h"

namespace cvb {
namespace {
class NoMySqlConnection : public MySqlConnection {
 public:
  bool Connected() override { return false; }
  void Connect(const MySqlParams&) override {
    throw std::runtime_error("MySQL client not available");
  }
  void Disconnect() override {}
  std::size_t QueryRowCount(const std::string&) override { return 0; }
  void Execute(const std::string&) override {}
  std::string Escape(const std::string& text) override { return text; }
};
class NoMySql : public MySqlClient {
 public:
  std::unique_ptr<MySqlConnection> NewConnection() override {
    return std::make_unique<NoMySqlConnection>();
  }
};
}  // namespace
std::unique_ptr<MySqlClient> MakeSystemMySqlClient() { return std::make_unique<NoMySql>(); }
}  // namespace cvb
