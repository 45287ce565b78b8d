#pragma once

// The core's files for the tests on fakes, through the C library alone, so
// that the portable tests need no platform layer.  ASCII paths only on
// Windows (the C runtime's narrow calls).

#include "base/files.h"

namespace cvb::test {

class PlainFiles final : public Files {
 public:
  void Append(const std::string& path, std::string_view bytes) override;
  std::string ReadRegular(const std::string& path, std::size_t max_size) override;
};

}  // namespace cvb::test
