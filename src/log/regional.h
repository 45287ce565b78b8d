#pragma once

#include <string>

#include "base/clock.h"

namespace cvb {

// The regional short date and long time formats of the process.
class RegionalFormat {
 public:
  virtual ~RegionalFormat() = default;
  virtual std::string ShortDate(const LocalTime& t) = 0;
  virtual std::string LongTime(const LocalTime& t) = 0;
};

}  // namespace cvb
