#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cvb {

// The backup database connection's parameters: an ordered list of name=value
// entries.  Setting a parameter to empty text removes it; names compare
// without regard to case, and setting a parameter that exists keeps its place
// in the list and takes the name as given.
class FbConnection {
 public:
  void SetParam(const std::string& name, const std::string& value);
  std::optional<std::string> Param(const std::string& name) const;
  const std::vector<std::pair<std::string, std::string>>& Params() const { return params_; }

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

// The port a Port parameter's text stands for: its decimal value when the
// text is a number from 0 to 65535 written in decimal digits, and 0 for any
// other text (which no server listens on, so the attachment fails).
int FbPortNumber(std::string_view text);

// Joins the Server, Port and Database parameters into the address of a
// TCP/IP attachment, host/port:database, with the port written as a decimal
// number; a missing Port leaves the port out (host:database, the client's
// default port).
//
// An attachment without a host would not be a TCP/IP attachment at all: the
// client library would read the rest as a local file name and open it in
// process.  So a connection without a Server parameter, or without a
// Database parameter, has no address: this raises std::runtime_error with a
// message that says what is missing, and the probe reports that failure.
std::string FbAddress(const FbConnection& connection);

}  // namespace cvb
