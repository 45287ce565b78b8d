#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace cvb {

// A fresh snapshot of the running processes for every walk.
class ProcessList {
 public:
  virtual ~ProcessList() = default;
  // Calls `visit` for each process in the snapshot's order with its id and
  // image name (the executable's file name) until `visit` returns false.
  // A snapshot that cannot be taken visits nothing.
  virtual void Walk(
      const std::function<bool(std::uint32_t pid, std::string_view image)>& visit) = 0;
};

}  // namespace cvb
