#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace cvb {

struct MySqlParams {
  std::string host;
  unsigned port = 45392;
  std::string database = "backup";
  std::string user;
  std::string password;
  int connect_timeout_s = 60;
};

// One connection to the central database.  Failures raise std::runtime_error
// with the client library's message.
class MySqlConnection {
 public:
  virtual ~MySqlConnection() = default;
  // True only while the link is alive.
  virtual bool Connected() = 0;
  virtual void Connect(const MySqlParams& params) = 0;
  virtual void Disconnect() = 0;
  // Runs a query and gives the number of rows it returned.
  virtual std::size_t QueryRowCount(const std::string& sql) = 0;
  // Executes a statement whose result is not used.
  virtual void Execute(const std::string& sql) = 0;
  // Escapes `text` for a string literal on the live connection.
  virtual std::string Escape(const std::string& text) = 0;
};

class MySqlClient {
 public:
  virtual ~MySqlClient() = default;
  virtual std::unique_ptr<MySqlConnection> NewConnection() = 0;
};

}  // namespace cvb
