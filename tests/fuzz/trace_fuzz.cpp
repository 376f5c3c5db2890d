// The hex trace's reader under any file, and against the writer. Input: any bytes.
//
// Checked, with the input as a file: the reader gives, row for row, what the row parser
// gives each of its lines, and stops at the first line that is not a row; a row taken
// is exactly what the writer would write for it (stamp, direction, bytes, padding,
// ASCII), so that nothing but a trace is played; a failure is one printable line that
// names its line. With the input as a session (a byte saying the direction and the
// pause of each piece after it): every row the writer makes parses back, and the rows'
// bytes are the session's, each way, in order, their stamps never going back.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "platform/host/log/log_hex.h"
#include "platform/host/log/log_text.h"
#include "platform/host/core/descriptor.h"
#include "platform/host/lines/trace_reader.h"

namespace {

using fuzz::check;
using host::TraceRow;

void check_reason(const std::string& reason) {
  check(!reason.empty() && reason.size() < 400, "a reason is one line of bounded length");
  // UTF-8 stays as it is (escape_controls): only control bytes may not be there.
  for (const char c : reason) {
    const auto b = static_cast<unsigned char>(c);
    check(b >= 0x20 && b != 0x7F, "a reason is printable, on one line");
  }
}

// The row as the writer lays it out, from what was parsed.
std::string written(const TraceRow& row, std::string_view note) {
  const host::PreciseStamp stamp = host::stamp_of<6>(row.stamp_us, 0);
  std::string text(stamp.text.begin(), stamp.text.end());
  text += static_cast<char>(row.kind);
  text += ' ';
  if (row.kind == TraceRow::Kind::note) return text + std::string(note);
  constexpr std::string_view digits = "0123456789abcdef";
  std::string ascii;
  for (const std::uint8_t b : row.bytes()) {
    text += digits[b >> 4U];
    text += digits[b & 0x0FU];
    text += ' ';
    ascii += b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.';
  }
  text.append((TraceRow::most_bytes - row.size) * 3, ' ');
  return text + ' ' + ascii;
}

// What a TraceReader gives a file: rows until the end, or a failure.
void check_reader(std::span<const std::uint8_t> file) {
  host::Descriptor fd(::memfd_create("trace", MFD_CLOEXEC));
  if (!fd) return;
  if (!file.empty() && ::write(fd.get(), file.data(), file.size()) != static_cast<ssize_t>(file.size())) return;
  host::TraceReader reader(fd.get());
  const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  std::size_t at = 0;
  for (std::size_t line = 1;; ++line) {
    auto row = reader.next();
    if (at >= text.size()) {
      check(row.ok() && !row.value(), "the end of the file ends the rows");
      return;
    }
    const std::size_t newline = std::min(text.find('\n', at), text.size());
    const std::string_view row_text = text.substr(at, newline - at);
    at = newline + 1;
    if (!row.ok()) {
      check_reason(row.reason());
      check(row.reason().starts_with("line " + std::to_string(line) + ": "), "a failure names its line");
      return;
    }
    check(row.value().has_value(), "a line left is a row or a failure");
    check(reader.line() == line, "the reader counts its lines");
    const TraceRow& r = *row.value();
    check(row_text.size() <= host::TraceReader::longest_row, "a row taken is of bounded length");
    check(r.kind == TraceRow::Kind::note || (r.size >= 1 && r.size <= TraceRow::most_bytes), "1 to 16 bytes a row");
    const std::string_view note = r.kind == TraceRow::Kind::note ? row_text.substr(host::PreciseStamp::size + 2) : "";
    check(written(r, note) == row_text, "a row taken is what the writer writes for it");
    auto alone = host::parse_trace_row(row_text);
    check(alone.ok() && alone.value().stamp_us == r.stamp_us && alone.value().size == r.size,
          "the reader gives what the row parser gives");
  }
}

std::int64_t stamp_now_us = 0;
host::PreciseStamp stamp_now() { return host::stamp_of<6>(stamp_now_us, 0); }

// The input as a session through the writer, read back.
void check_round_trip(std::span<const std::uint8_t> input) {
  fuzz::Input in(input);
  host::HexTrace writer;
  std::string trace;
  const auto sink = [&](std::span<const char> piece) { trace.append(piece.data(), piece.size()); };
  std::array<std::string, 2> sent;
  std::int64_t at_us = 1'800'000'000'000'000;  // 2027
  while (!in.empty()) {
    const std::uint8_t head = in.byte();
    const bool to_line = (head & 0x01U) != 0;
    at_us += std::int64_t{head >> 1U} * 997;  // from nothing to beyond a row's pause
    stamp_now_us = at_us;
    const auto piece = in.take((head & 0x70U) >> 4U);
    if ((head & 0x80U) != 0 && piece.empty()) {
      writer.event("COM1: a note", stamp_now, sink);
      continue;
    }
    writer.add(to_line ? host::Direction::sent : host::Direction::received, piece, std::chrono::microseconds(at_us),
               stamp_now, sink);
    sent[to_line ? 1 : 0].append(piece.begin(), piece.end());
  }
  writer.finish(sink);

  std::array<std::string, 2> read;
  std::int64_t last = 0;
  std::size_t at = 0;
  while (at < trace.size()) {
    const std::size_t newline = trace.find('\n', at);
    check(newline != std::string::npos, "the writer ends its rows");
    auto row = host::parse_trace_row(std::string_view(trace).substr(at, newline - at));
    at = newline + 1;
    check(row.ok(), "every row the writer makes parses");
    check(row.value().stamp_us >= last, "the writer's stamps never go back");
    last = row.value().stamp_us;
    if (row.value().kind == TraceRow::Kind::note) continue;
    const auto bytes = row.value().bytes();
    read[row.value().kind == TraceRow::Kind::to_line ? 1 : 0].append(bytes.begin(), bytes.end());
  }
  check(read[0] == sent[0] && read[1] == sent[1], "the rows carry the session's bytes each way, in order");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  check_reader(input);
  check_round_trip(input);
  return 0;
}
