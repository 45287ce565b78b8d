#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cvb {

// The backup database connection's parameters: an ordered list of name=value
// entries.  Setting a parameter to empty text removes it; names compare
// without regard to case.
class FbConnection {
 public:
  void SetParam(const std::string& name, const std::string& value);
  std::optional<std::string> Param(const std::string& name) const;
  const std::vector<std::pair<std::string, std::string>>& Params() const { return params_; }

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

}  // namespace cvb
