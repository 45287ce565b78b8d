#pragma once

#include <optional>
#include <string>

#include "base/wipe.h"

namespace cvb {

// The login methods the probe offers by default, in the order tried: SRP,
// which proves the password without sending it, and then Firebird's legacy
// login, which older servers and legacy users need.
inline constexpr const char* kFirebirdLoginMethods = "Srp256,Srp,Legacy_Auth";

// What one attachment to the backup database needs.
struct FirebirdAttachment {
  std::string address;  // host/port:database, as the data-access layer joins it
  std::string user;
  std::string password;  // wiped when the attachment goes
  // Seconds that the first exchange with the server may take, and that the
  // whole question (attach, statement, detach) may take: a server that stops
  // answering makes the question fail instead of holding its caller.
  int connect_timeout_s = 60;
  int question_timeout_s = 60;

  FirebirdAttachment() = default;
  FirebirdAttachment(const FirebirdAttachment&) = default;
  FirebirdAttachment& operator=(const FirebirdAttachment&) = default;
  ~FirebirdAttachment() { Wipe(password); }
};

// The Firebird client library.  Keeps nothing between calls.
class FirebirdClient {
 public:
  virtual ~FirebirdClient() = default;
  // Attaches, runs `sql`, and gives the first column of the first row as
  // text (nullopt when there is no row), then detaches, also on failure.
  // Raises std::runtime_error with the server's message on any failure.
  virtual std::optional<std::string> QueryFirstValue(const FirebirdAttachment& attachment,
                                                     const std::string& sql) = 0;
};

}  // namespace cvb
