/*
 * Turns local readings into milliseconds on one local time line, so that readings and midnights
 * compare as plain integers. Start seeds the previous reading; Due compares with it, replaces it,
 * and records the midnight it returns true for.
 */
#include "nightly/midnight_watch.h"

#include <chrono>

namespace cvb {
namespace {

constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;

// The local midnight that began the reading's day, in milliseconds since the
// local 1970-01-01 (the proleptic Gregorian calendar of std::chrono).
std::int64_t MidnightOf(const LocalTime& t) {
  namespace chrono = std::chrono;
  const chrono::sys_days date{chrono::year{t.year} / static_cast<unsigned>(t.month) /
                              static_cast<unsigned>(t.day)};
  return static_cast<std::int64_t>(date.time_since_epoch().count()) * kDayMs;
}

std::int64_t ToLocalMs(const LocalTime& t) {
  return MidnightOf(t) + t.hour * 3'600'000LL + t.minute * 60'000LL + t.second * 1000LL +
         t.millisecond;
}

}  // namespace

void MidnightWatch::Start(const LocalTime& now) { previous_ = ToLocalMs(now); }

bool MidnightWatch::Due(const LocalTime& now) {
  const std::int64_t reading = ToLocalMs(now);
  const std::int64_t midnight = MidnightOf(now);
  const std::int64_t since = reading - midnight;
  // With 23:59:59.500 before and 00:00:02.000 now, since is 2000, past the first second, yet
  // reached holds because the previous reading lies before midnight.
  const bool reached = (previous_ && *previous_ < midnight) || since < 1000;
  previous_ = reading;
  if (!reached || since > bound_.count() || restarted_for_ == midnight) return false;
  restarted_for_ = midnight;
  return true;
}

}  // namespace cvb
