#include "platform/host/lines/trace_reader.h"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/host/core/descriptor.h"

namespace host {

namespace {

// The columns of a row, as the writer lays them out.
constexpr std::string_view stamp_layout = "0000-00-00T00:00:00.000000";
constexpr std::size_t kind_at = stamp_layout.size() + 1;
static_assert(kind_at == TraceReader::stamp_width);
constexpr std::size_t hex_at = kind_at + 2;
constexpr std::size_t hex_column = 3;  // "4f "
constexpr std::size_t ascii_at = hex_at + TraceRow::most_bytes * hex_column + 1;
constexpr std::uint8_t first_printable = 0x20;
constexpr std::uint8_t last_printable = 0x7E;

constexpr std::int64_t us_per_second = 1'000'000;
constexpr std::int64_t seconds_per_day = 86'400;

// The digits of text[at, at + width), or nothing when one is not a digit.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t width) {
  int value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : days.at(static_cast<std::size_t>(month - 1));
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(int year, int month, int day) {
  constexpr int days_per_era = 146'097;
  constexpr int years_per_era = 400;
  const int y = month <= 2 ? year - 1 : year;
  const int era = (y >= 0 ? y : y - (years_per_era - 1)) / years_per_era;
  const int year_of_era = y - era * years_per_era;
  const int day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  constexpr std::int64_t epoch_shift = 719'468;  // 0000-03-01 to 1970-01-01
  return static_cast<std::int64_t>(era) * days_per_era + day_of_era - epoch_shift;
}

// Each row is read twice, at the open and as it plays: nothing is allocated for one that
// parses.
Failure not_stamped() {
  return Failure{"not a trace row: it does not begin with a time stamp (YYYY-MM-DDTHH:MM:SS.UUUUUU)"};
}

Result<std::int64_t> parse_stamp(std::string_view text) {
  if (text.size() < kind_at) return not_stamped();
  for (std::size_t i = 0; i < stamp_layout.size(); ++i) {
    const bool digit = stamp_layout[i] == '0';
    if (digit ? text[i] < '0' || text[i] > '9' : text[i] != stamp_layout[i]) return not_stamped();
  }
  if (text[stamp_layout.size()] != ' ') return not_stamped();
  const int year = *digits(text, 0, 4);
  const int month = *digits(text, 5, 2);
  const int day = *digits(text, 8, 2);
  const int hour = *digits(text, 11, 2);
  const int minute = *digits(text, 14, 2);
  const int second = *digits(text, 17, 2);
  const int micro = *digits(text, 20, 6);
  constexpr int hours = 24;
  constexpr int sixty = 60;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour >= hours || minute >= sixty ||
      second >= sixty) {
    return Failure{"the time stamp is not a date and time"};
  }
  const std::int64_t of_day = static_cast<std::int64_t>(hour * sixty + minute) * sixty + second;
  const std::int64_t seconds = days_from_civil(year, month, day) * seconds_per_day + of_day;
  return seconds * us_per_second + micro;
}

std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return std::nullopt;
}

// The "xx " columns from hex_at on, as many as there are.
Result<void> parse_bytes(std::string_view text, TraceRow& row) {
  std::size_t count = 0;
  for (std::size_t at = hex_at; at + 2 <= text.size() && text[at] != ' '; at += hex_column) {
    const auto high = hex_digit(text[at]);
    const auto low = hex_digit(text[at + 1]);
    if (!high || !low) return Failure{"\"" + printable(text.substr(at, 2)) + "\" is not a byte in hex (00 to ff)"};
    if (at + 2 == text.size() || text[at + 2] != ' ') return Failure{"the hex columns are not padded to 16 bytes"};
    if (count == TraceRow::most_bytes) return Failure{"a row of more than 16 bytes"};
    row.data.at(count++) = static_cast<std::uint8_t>(*high << 4U | *low);
  }
  if (count == 0) return Failure{"no bytes after the direction"};
  row.size = count;
  const std::size_t padded = hex_at + count * hex_column;
  if (text.size() < ascii_at ||
      text.substr(padded, ascii_at - padded).find_first_not_of(' ') != std::string_view::npos) {
    return Failure{"the hex columns are not padded to 16 bytes"};
  }
  const std::string_view ascii = text.substr(ascii_at);
  bool same = ascii.size() == count;
  for (std::size_t i = 0; same && i < count; ++i) {
    const std::uint8_t byte = row.data.at(i);
    same = ascii[i] == (byte >= first_printable && byte <= last_printable ? static_cast<char>(byte) : '.');
  }
  if (!same) return Failure{"the ASCII column does not match the bytes"};
  return {};
}

// The row after its stamp, which is `stamp_us`.
Result<TraceRow> parse_after_stamp(std::string_view text, std::int64_t stamp_us) {
  TraceRow row;
  row.stamp_us = stamp_us;
  const char kind = text.size() > kind_at + 1 ? text[kind_at] : '\0';
  if ((kind != '<' && kind != '>' && kind != '!') || text[kind_at + 1] != ' ') {
    return Failure{"not a trace row: <, > or ! and a blank expected after the time stamp"};
  }
  row.kind = static_cast<TraceRow::Kind>(kind);
  if (row.kind == TraceRow::Kind::note) return row;
  if (auto bytes = parse_bytes(text, row); !bytes.ok()) return bytes.failure();
  return row;
}

}  // namespace

Result<TraceRow> parse_trace_row(std::string_view text) {
  auto stamp = parse_stamp(text);
  if (!stamp.ok()) return stamp.failure();
  return parse_after_stamp(text, stamp.value());
}

// Rows in a burst share their stamp: one read already is not read again.
Result<TraceRow> TraceReader::parse(std::string_view text) {
  const std::string_view stamp = text.substr(0, kind_at);
  if (last_stamp_ && stamp == std::string_view(last_stamp_text_.data(), last_stamp_text_.size())) {
    return parse_after_stamp(text, *last_stamp_);
  }
  auto row = parse_trace_row(text);
  if (row.ok()) {
    std::copy(stamp.begin(), stamp.end(), last_stamp_text_.begin());
    last_stamp_ = row.value().stamp_us;
  }
  return row;
}

// Moves what is left to the front and reads after it; false on a read error (errno).
bool TraceReader::fill() {
  std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(head_), buffer_.begin() + static_cast<std::ptrdiff_t>(tail_),
            buffer_.begin());
  tail_ -= head_;
  head_ = 0;
  const ssize_t n = retry_eintr([&] { return ::pread(fd_, buffer_.data() + tail_, buffer_.size() - tail_, offset_); });
  if (n < 0) return false;
  if (n == 0) at_end_ = true;
  offset_ += n;
  tail_ += static_cast<std::size_t>(n);
  return true;
}

Result<std::optional<TraceRow>> TraceReader::next() {
  for (;;) {
    const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(head_);
    const auto end = buffer_.begin() + static_cast<std::ptrdiff_t>(tail_);
    const auto newline = std::find(begin, end, '\n');
    if (newline == end && !at_end_ && tail_ - head_ <= longest_row) {
      if (!fill()) return system_failure("cannot read");
      continue;
    }
    if (begin == end) return std::optional<TraceRow>{};
    ++line_;
    const auto where = [&] { return "line " + std::to_string(line_) + ": "; };
    if (newline - begin > static_cast<std::ptrdiff_t>(longest_row)) {
      return Failure{where() + "a row longer than " + std::to_string(longest_row) + " bytes"};
    }
    const std::string_view text(&*begin, static_cast<std::size_t>(newline - begin));
    head_ += text.size() + (newline == end ? 0 : 1);
    auto row = parse(text);
    if (!row.ok()) return Failure{where() + row.reason()};
    return std::optional<TraceRow>{row.value()};
  }
}

Result<TraceSummary> check_trace(int fd) {
  TraceReader reader(fd);
  TraceSummary summary;
  std::optional<std::int64_t> last;
  for (;;) {
    auto row = reader.next();
    if (!row.ok()) return row.failure();
    if (!row.value()) return summary;
    const std::int64_t stamp = row.value()->stamp_us;
    if (last && stamp < *last) {
      return Failure{"line " + std::to_string(reader.line()) + ": its time stamp is earlier than line " +
                     std::to_string(reader.line() - 1) + "'s"};
    }
    last = stamp;
    ++summary.rows;
  }
}

}  // namespace host
