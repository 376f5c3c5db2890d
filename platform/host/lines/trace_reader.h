// Reading back a trace that --log-format hex wrote, one row at a time, in bounded memory:
//   2026-12-24T10:15:30.123456 < 4f 4b 0d 0a                                      OK..
// The stamp (local time to the microsecond) and a blank, the direction (< from the line,
// > to it, ! a note about the line), a blank, then for a byte row its 1 to 16 bytes as
// "xx " columns padded to 16 of them, a blank and the same bytes as ASCII (a dot for
// each byte that is not printable); for a note, its text. A row is taken only as the
// writer writes it, so that a file that merely looks like a trace is not played.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/host/core/failure.h"

namespace host {

struct TraceRow {
  static constexpr std::size_t most_bytes = 16;
  enum class Kind : char {
    from_line = '<',  // what the far end sent
    to_line = '>',    // what the far end was sent
    note = '!',       // what was said of the line
  };
  Kind kind = Kind::note;
  // The stamp as a count of microseconds, its fields read as if they were UTC: only the
  // differences between stamps are used.
  std::int64_t stamp_us = 0;
  std::array<std::uint8_t, most_bytes> data{};
  std::size_t size = 0;  // bytes in `data`; 0 for a note

  std::span<const std::uint8_t> bytes() const { return std::span(data).first(size); }
};

// One row's text, without its line feed; the failure says what is wrong with it.
Result<TraceRow> parse_trace_row(std::string_view text);

// The rows of a trace file, front to back, read through `fd` at an offset of the
// reader's own (two readers may share one descriptor). Holds one buffer, whatever the
// file's size.
class TraceReader {
 public:
  static constexpr std::size_t longest_row = 4096;
  static constexpr std::size_t stamp_width = 27;  // "2026-12-24T10:15:30.123456 "

  explicit TraceReader(int fd) : fd_(fd) {}

  // The next row; nothing at the end of the file. A failure is "line N: why".
  Result<std::optional<TraceRow>> next();
  // The line the last row given stands on, from 1.
  std::size_t line() const { return line_; }

 private:
  bool fill();
  Result<TraceRow> parse(std::string_view text);

  int fd_;
  off_t offset_ = 0;  // of what follows the buffer's contents in the file
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
  bool at_end_ = false;
  std::size_t line_ = 0;
  std::optional<std::int64_t> last_stamp_;           // of the last row whose stamp was read
  std::array<char, stamp_width> last_stamp_text_{};  // its text, the blank after it included
  std::array<char, 2 * longest_row> buffer_{};
};

// What a whole trace holds, once checked: every row parses and no stamp is earlier than
// the one before it.
struct TraceSummary {
  std::size_t rows = 0;
};
Result<TraceSummary> check_trace(int fd);

}  // namespace host
