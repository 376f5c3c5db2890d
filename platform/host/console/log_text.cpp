/*
 * Turns a clock reading into the fixed 24-character stamp that starts a log line. stamp_of()
 * shifts the UTC milliseconds by the zone's offset, splits them into days, seconds and
 * milliseconds by floor division, and writes the digits over a layout string. local_stamp_now()
 * looks the offset up and stores it in an atomic. The fault variant only reads that atomic, so
 * until a lookup has succeeded its stamps are in UTC.
 */
#include "platform/host/console/log_text.h"

#include <atomic>
#include <ctime>

namespace host {

namespace {

constexpr std::int64_t ms_per_second = 1000;
constexpr std::int64_t seconds_per_day = 86400;

// The zone's offset at the last stamp: a fault handler cannot look it up.
std::atomic<long> last_offset{0};

// Rounds down for a positive `b`, where C++ division rounds towards zero: floor_div(-1, 1000) is
// -1, not 0. Remainders taken from it are therefore never negative, even before 1970.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }

struct Civil {
  std::int64_t year;
  unsigned month;  // 1-12
  unsigned day;    // 1-31
};

// The proleptic Gregorian date `days` after 1970-01-01, counted in 400-year eras of
// 146097 days from 0000-03-01 (so that the leap day ends each year).
Civil civil_from_days(std::int64_t days) noexcept {
  days += 719468;  // 0000-03-01 to 1970-01-01
  const std::int64_t era = floor_div(days, 146097);
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days before dividing by 365. The last term keeps the era's final day in
  // year 399: 146096 - 100 + 4 - 1 = 145999, and 145999 / 365 is 399.
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months from March follow a 153-days-per-five-months pattern. Day 31 gives (155 + 2) / 153 = 1,
  // April, and the next line makes it day 1.
  const unsigned month_from_march = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
  const unsigned month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// `width` decimal digits of `value` at `at`.
void put_digits(LogStamp& stamp, std::size_t at, std::size_t width, std::int64_t value) noexcept {
  // Fills from the right, padding with zeros; `value` must not be negative, and digits beyond
  // `width` are dropped.
  for (std::size_t i = width; i > 0; --i) {
    stamp.text[at + i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

LogStamp stamp_of(std::int64_t unix_ms, long utc_offset_s) noexcept {
  const std::int64_t local_ms = unix_ms + static_cast<std::int64_t>(utc_offset_s) * ms_per_second;
  const std::int64_t seconds = floor_div(local_ms, ms_per_second);
  const std::int64_t days = floor_div(seconds, seconds_per_day);
  const std::int64_t of_day = seconds - days * seconds_per_day;
  const Civil date = civil_from_days(days);
  LogStamp stamp;
  constexpr std::string_view layout = "0000-00-00T00:00:00.000 ";
  static_assert(layout.size() == LogStamp::size);
  std::copy(layout.begin(), layout.end(), stamp.text.begin());
  constexpr std::int64_t seconds_per_hour = 3600;
  constexpr std::int64_t seconds_per_minute = 60;
  put_digits(stamp, 0, 4, date.year);
  put_digits(stamp, 5, 2, date.month);
  put_digits(stamp, 8, 2, date.day);
  put_digits(stamp, 11, 2, of_day / seconds_per_hour);
  put_digits(stamp, 14, 2, of_day % seconds_per_hour / seconds_per_minute);
  put_digits(stamp, 17, 2, of_day % seconds_per_minute);
  put_digits(stamp, 20, 3, local_ms - seconds * ms_per_second);
  return stamp;
}

LogStamp local_stamp_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  // A failed lookup leaves the earlier offset in use.
  if (::localtime_r(&now.tv_sec, &local) != nullptr) last_offset.store(local.tm_gmtoff, std::memory_order_relaxed);
  return stamp_of(static_cast<std::int64_t>(now.tv_sec) * ms_per_second + now.tv_nsec / 1'000'000,
                  last_offset.load(std::memory_order_relaxed));
}

LogStamp local_stamp_now_at_fault() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return stamp_of(static_cast<std::int64_t>(now.tv_sec) * ms_per_second + now.tv_nsec / 1'000'000,
                  last_offset.load(std::memory_order_relaxed));
}

}  // namespace host
