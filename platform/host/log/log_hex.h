// The session log as a trace of both directions of COM1's line (--log-format hex): one
// row per run of bytes, stamped with the local time of its first byte to the
// microsecond, its direction (< from the line, > to it), up to 16 bytes in hex, then
// the same bytes as ASCII with a dot for each byte that is not printable:
//   2026-12-24T10:15:30.123456 < 4f 4b 0d 0a                                       OK..
// A row ends when the direction changes, after 16 bytes, or after a pause of 10 ms
// with no byte. The platform's notes about a line (lost, back) are rows of their own,
// marked !.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/host/log/log_text.h"

namespace host {

enum class Direction : char {
  received = '<',  // from the line
  sent = '>',      // to the line
};

// Plain data, no allocation: a fault handler may use it.
class HexTrace {
 public:
  static constexpr std::size_t row_bytes = 16;
  static constexpr std::chrono::microseconds pause{10'000};
  using Now = PreciseStamp (*)();

  // `bytes` that went `direction` at `at` (a monotonic time). `now` is asked once per
  // row, when its first byte comes; `sink` (callable with a std::span<const char>) is
  // given each row that ends.
  template <class Sink>
  void add(Direction direction, std::span<const std::uint8_t> bytes, std::chrono::microseconds at, Now now,
           Sink&& sink);

  // The row under way ends, then a row of its own for the note `text`.
  template <class Sink>
  void event(std::string_view text, Now now, Sink&& sink);

  // When the row under way ends by its pause, else nothing.
  std::optional<std::chrono::microseconds> row_ends() const {
    if (used_ == 0) return std::nullopt;
    return last_ + pause;
  }
  // The row under way, once `at` is past its pause.
  template <class Sink>
  void end_paused_row(std::chrono::microseconds at, Sink&& sink) {
    if (used_ != 0 && at >= last_ + pause) end_row(sink);
  }
  // The row under way, however short.
  template <class Sink>
  void finish(Sink&& sink) {
    if (used_ != 0) end_row(sink);
  }

 private:
  static constexpr std::size_t hex_column = 3;  // "4f "
  // The stamp, the direction and a blank, the hex columns, a blank, the ASCII, the LF.
  static constexpr std::size_t row_size = PreciseStamp::size + 2 + row_bytes * hex_column + 1 + row_bytes + 1;

  template <class Sink>
  void end_row(Sink& sink);

  PreciseStamp stamp_;
  Direction direction_ = Direction::received;
  std::array<std::uint8_t, row_bytes> row_{};
  std::size_t used_ = 0;
  std::chrono::microseconds last_{};  // when the row's last byte came
};

template <class Sink>
void HexTrace::add(Direction direction, std::span<const std::uint8_t> bytes, std::chrono::microseconds at, Now now,
                   Sink&& sink) {
  if (bytes.empty()) return;
  if (used_ != 0 && (direction != direction_ || at >= last_ + pause)) end_row(sink);
  for (const std::uint8_t byte : bytes) {
    if (used_ == 0) {
      stamp_ = now();
      direction_ = direction;
    }
    row_.at(used_++) = byte;
    if (used_ == row_bytes) end_row(sink);
  }
  last_ = at;
}

template <class Sink>
void HexTrace::event(std::string_view text, Now now, Sink&& sink) {
  finish(sink);
  const PreciseStamp stamp = now();
  std::array<char, row_size> row{};
  std::size_t size = 0;
  const auto put = [&](std::string_view piece) {
    const std::size_t n = std::min(piece.size(), row.size() - size);
    std::copy_n(piece.begin(), n, row.begin() + static_cast<std::ptrdiff_t>(size));
    size += n;
  };
  put(std::string_view(stamp.text.data(), stamp.text.size()));
  put("! ");
  sink(std::span<const char>(row.data(), size));
  sink(std::span<const char>(text.data(), text.size()));
  sink(std::span<const char>("\n", 1));
}

template <class Sink>
void HexTrace::end_row(Sink& sink) {
  constexpr std::string_view digits = "0123456789abcdef";
  constexpr unsigned nibble = 4;
  constexpr std::uint8_t first_printable = 0x20;
  constexpr std::uint8_t last_printable = 0x7E;
  std::array<char, row_size> row{};
  row.fill(' ');
  std::copy(stamp_.text.begin(), stamp_.text.end(), row.begin());
  std::size_t at = PreciseStamp::size;
  row.at(at) = static_cast<char>(direction_);
  at += 2;
  const std::size_t ascii = at + row_bytes * hex_column + 1;
  for (std::size_t i = 0; i < used_; ++i) {
    const std::uint8_t byte = row_.at(i);
    row.at(at + i * hex_column) = digits[byte >> nibble];
    row.at(at + i * hex_column + 1) = digits[byte & 0x0FU];
    const bool printable = byte >= first_printable && byte <= last_printable;
    row.at(ascii + i) = printable ? static_cast<char>(byte) : '.';
  }
  row.at(ascii + used_) = '\n';
  sink(std::span<const char>(row.data(), ascii + used_ + 1));
  used_ = 0;
}

}  // namespace host
