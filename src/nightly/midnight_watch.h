#pragma once

// Which pass of the nightly thread restarts the application server.  A pass
// comes a little over a second after the one before, and sometimes much later
// (a pause that overshot, a loaded or stalled machine); the wall clock may be
// set forward or back meanwhile.  So a pass does not look for the exact
// second 00:00:00: it restarts when midnight has come since the previous
// reading, once for each midnight, as long as it is still close to it.

#include <cstdint>
#include <optional>

#include "base/clock.h"

namespace cvb {

class MidnightWatch {
 public:
  // `bound`: how long after a midnight a pass may come and still restart for
  // it.
  explicit MidnightWatch(Millis bound) : bound_(bound) {}

  // The reading taken when the thread starts, before its first pass.
  void Start(const LocalTime& now);

  // A pass's reading of the local time.  True (the pass restarts) when the
  // reading is no more than `bound` past the midnight that began its day, no
  // pass has restarted for that midnight yet, and either the previous reading
  // (or the start's) was before that midnight or this one is within its first
  // second (00:00:00, the second the restart has always been tied to).  The
  // reading becomes the previous one either way.
  bool Due(const LocalTime& now);

 private:
  Millis bound_;
  // Milliseconds since 1970-01-01 00:00 of the local calendar.
  std::optional<std::int64_t> previous_;
  std::optional<std::int64_t> restarted_for_;  // the midnight of the last restart
};

}  // namespace cvb
