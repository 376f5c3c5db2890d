#include "platform/host/log/log_text.h"

#include <atomic>
#include <ctime>

namespace host {

namespace {

constexpr std::int64_t seconds_per_day = 86400;

constexpr std::int64_t power_of_ten(std::size_t n) noexcept {
  std::int64_t p = 1;
  for (; n > 0; --n) p *= 10;
  return p;
}

// The zone's offset at the last stamp: a fault handler cannot look it up.
std::atomic<long> last_offset{0};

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
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned month_from_march = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
  const unsigned month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// `width` decimal digits of `value` at `at`.
template <std::size_t N>
void put_digits(std::array<char, N>& text, std::size_t at, std::size_t width, std::int64_t value) noexcept {
  for (std::size_t i = width; i > 0; --i) {
    text[at + i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "YYYY-MM-DDTHH:MM:SS." of `local_s` seconds after the epoch, then `fraction` in
// `digits` digits and a blank.
template <std::size_t N>
std::array<char, N> stamp_text(std::int64_t local_s, std::int64_t fraction, std::size_t digits) noexcept {
  constexpr std::string_view layout = "0000-00-00T00:00:00.";
  static_assert(N > layout.size());
  std::array<char, N> text{};
  std::copy(layout.begin(), layout.end(), text.begin());
  text[N - 1] = ' ';
  const std::int64_t days = floor_div(local_s, seconds_per_day);
  const std::int64_t of_day = local_s - days * seconds_per_day;
  const Civil date = civil_from_days(days);
  constexpr std::int64_t seconds_per_hour = 3600;
  constexpr std::int64_t seconds_per_minute = 60;
  put_digits(text, 0, 4, date.year);
  put_digits(text, 5, 2, date.month);
  put_digits(text, 8, 2, date.day);
  put_digits(text, 11, 2, of_day / seconds_per_hour);
  put_digits(text, 14, 2, of_day % seconds_per_hour / seconds_per_minute);
  put_digits(text, 17, 2, of_day % seconds_per_minute);
  put_digits(text, layout.size(), digits, fraction);
  return text;
}

}  // namespace

template <std::size_t Digits>
Stamp<Digits> stamp_of(std::int64_t unix_units, long utc_offset_s) noexcept {
  const std::int64_t per_second = power_of_ten(Digits);
  const std::int64_t local = unix_units + static_cast<std::int64_t>(utc_offset_s) * per_second;
  const std::int64_t seconds = floor_div(local, per_second);
  Stamp<Digits> stamp;
  stamp.text = stamp_text<Stamp<Digits>::size>(seconds, local - seconds * per_second, Digits);
  return stamp;
}

template LogStamp stamp_of<3>(std::int64_t, long) noexcept;
template PreciseStamp stamp_of<6>(std::int64_t, long) noexcept;

namespace {

// `now` in 10^-digits seconds after the epoch.
std::int64_t since_epoch(const timespec& now, std::size_t digits) noexcept {
  return static_cast<std::int64_t>(now.tv_sec) * power_of_ten(digits) + now.tv_nsec / power_of_ten(9 - digits);
}

// The zone's offset now, kept for a stamp made at a fault.
long offset_now(std::time_t now) {
  std::tm local{};
  if (::localtime_r(&now, &local) != nullptr) last_offset.store(local.tm_gmtoff, std::memory_order_relaxed);
  return last_offset.load(std::memory_order_relaxed);
}

}  // namespace

template <std::size_t Digits>
Stamp<Digits> local_stamp_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return stamp_of<Digits>(since_epoch(now, Digits), offset_now(now.tv_sec));
}

template LogStamp local_stamp_now<3>();
template PreciseStamp local_stamp_now<6>();

LogStamp local_stamp_now_at_fault() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return stamp_of<3>(since_epoch(now, 3), last_offset.load(std::memory_order_relaxed));
}

}  // namespace host
