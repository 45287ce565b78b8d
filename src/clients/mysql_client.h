#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/wipe.h"

namespace cvb {

struct MySqlParams {
  std::string host;
  unsigned port = 45392;
  std::string database = "backup";
  std::string user;
  std::string password;  // wiped when the parameters go
  // Seconds that connecting, and each read or write on the link, may take:
  // a server that stops answering makes the call fail instead of holding
  // its caller.  (A conversation as a whole is bounded by StartConversation.)
  int connect_timeout_s = 60;
  int read_timeout_s = 60;
  int write_timeout_s = 60;
  // What one conversation may take as a whole (see StartConversation).
  std::chrono::seconds conversation_limit{120};
  // TLS with verification of the server's certificate and name; a server
  // that does not offer TLS is then refused.  `tls_ca` is the file of the
  // authorities trusted (empty: the system's).
  bool tls = false;
  std::string tls_ca;

  MySqlParams() = default;
  MySqlParams(const MySqlParams&) = default;
  MySqlParams& operator=(const MySqlParams&) = default;
  ~MySqlParams() { Wipe(password); }
};

// One row of a result: each column's text as the server sent it, none for
// NULL.
using MySqlRow = std::vector<std::optional<std::string>>;

// One connection to the central database.  Failures raise std::runtime_error
// with the client library's message.
class MySqlConnection {
 public:
  virtual ~MySqlConnection() = default;
  // Opens the budget of one conversation: the calls that follow (connecting,
  // the questions, reading their rows, closing) may take `limit` together,
  // whatever the server does; a call that would take longer fails.  Until
  // the first call of this, only the time-outs of the parameters apply.
  virtual void StartConversation(std::chrono::milliseconds limit) = 0;
  // Callable from any thread: the call under way ends soon with a failure,
  // and every later call but Disconnect fails at once (the service stops).
  virtual void Stop() = 0;
  // True only while the link is alive.
  virtual bool Connected() = 0;
  virtual void Connect(const MySqlParams& params) = 0;
  virtual void Disconnect() = 0;
  // Runs a query and gives the number of rows it returned; the rows are read
  // one by one, never held together.
  virtual std::size_t QueryRowCount(const std::string& sql) = 0;
  // Runs a query and hands each row to `each` as it is read, one row held at
  // a time; gives the number of rows.  (The service only counts rows; the
  // fleet console reads them.  A connection that cannot read rows raises.)
  virtual std::size_t QueryRows(const std::string& sql,
                                const std::function<void(const MySqlRow&)>& each) {
    (void)sql;
    (void)each;
    throw std::runtime_error("This connection does not read rows");
  }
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
