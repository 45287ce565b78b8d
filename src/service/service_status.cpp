/*
 * Does date arithmetic on local times by placing them on a time line without a zone, where every
 * day has 24 hours. Differences subtract two such points; moves add to one and split the result
 * into fields again.
 */
#include "service/service_status.h"

#include <chrono>

namespace cvb {

namespace {

// The local time as a point on a plain calendar line (no time zone).
std::chrono::sys_time<std::chrono::milliseconds> OnCalendar(const LocalTime& t) {
  using namespace std::chrono;
  const sys_days date{year{t.year} / month{static_cast<unsigned>(t.month)} /
                      day{static_cast<unsigned>(t.day)}};
  return date + hours{t.hour} + minutes{t.minute} + seconds{t.second} + milliseconds{t.millisecond};
}

}  // namespace

Millis LocalBetween(const LocalTime& from, const LocalTime& to) {
  return OnCalendar(to) - OnCalendar(from);
}

LocalTime LocalAfter(const LocalTime& t, Millis d) {
  using namespace std::chrono;
  const sys_time<milliseconds> moved = OnCalendar(t) + d;
  // Rounding down, not towards zero, keeps the time of day between 0 and 24 hours, also when `d`
  // is negative: 00:01 less 2 minutes gives 23:59 of the day before.
  const sys_days new_date = floor<days>(moved);
  const year_month_day ymd{new_date};
  const hh_mm_ss<milliseconds> hms{moved - new_date};
  LocalTime out;
  out.year = static_cast<int>(ymd.year());
  out.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  out.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  out.hour = static_cast<int>(hms.hours().count());
  out.minute = static_cast<int>(hms.minutes().count());
  out.second = static_cast<int>(hms.seconds().count());
  out.millisecond = static_cast<int>(hms.subseconds().count());
  out.weekday = static_cast<int>(weekday{new_date}.c_encoding());
  return out;
}

LocalTime NextMidnight(const LocalTime& t) {
  LocalTime day = t;
  day.hour = day.minute = day.second = day.millisecond = 0;
  // 31 December 23:59 becomes 31 December 00:00, then 1 January 00:00; LocalAfter also works out
  // the new weekday.
  return LocalAfter(day, std::chrono::hours{24});
}

}  // namespace cvb
