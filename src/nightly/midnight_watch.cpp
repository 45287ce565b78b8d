#include "nightly/midnight_watch.h"

namespace cvb {
namespace {

constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;

// Days since 1970-01-01 of a date of the Gregorian calendar.
std::int64_t DaysFromCivil(int year, int month, int day) {
  const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::int64_t MidnightOf(const LocalTime& t) {
  return DaysFromCivil(t.year, t.month, t.day) * kDayMs;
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
  const bool reached = (previous_ && *previous_ < midnight) || since < 1000;
  previous_ = reading;
  if (!reached || since > bound_.count() || restarted_for_ == midnight) return false;
  restarted_for_ = midnight;
  return true;
}

}  // namespace cvb
