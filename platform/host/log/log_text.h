// The session log as a person reads it (--log-format text): each line end the screen
// was given (LF, with the CRs before it) as one LF, a tab as it is, every other control
// byte as ^X (ESC as ^[, DEL as ^?), well-formed UTF-8 as it is and any other byte as
// \xHH, so that the file is always valid UTF-8; each line stamped at its start with the
// local time it began. The platform's notes about a line come on lines of their own.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/host/core/terminal_bytes.h"

namespace host {

// ISO 8601 local time to `Digits` decimals of a second, and the blank after it:
// "2026-12-24T10:15:30.123 " (the text log's, to the millisecond) or
// "2026-12-24T10:15:30.123456 " (the hex trace's, to the microsecond).
template <std::size_t Digits>
struct Stamp {
  static constexpr std::size_t size = 21 + Digits;
  std::array<char, size> text{};
};
using LogStamp = Stamp<3>;
using PreciseStamp = Stamp<6>;

// `unix_units` (10^-Digits seconds) after the epoch, as a clock `utc_offset_s` seconds
// east of UTC shows it. Async-signal-safe.
template <std::size_t Digits>
Stamp<Digits> stamp_of(std::int64_t unix_units, long utc_offset_s) noexcept;

// Now, in local time: the zone's offset is looked up for this moment.
template <std::size_t Digits>
Stamp<Digits> local_stamp_now();
// The same from a fault handler, with the offset last looked up. Async-signal-safe.
LogStamp local_stamp_now_at_fault() noexcept;

namespace utf8 {

// How many bytes the well-formed sequence that `lead` begins has; 0 when it begins none
// (a continuation byte, C0, C1, F5 to FF).
constexpr std::size_t length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `next` may follow `lead` as its first continuation: not an overlong form, a
// surrogate, or a code point past U+10FFFF.
constexpr bool second_fits(std::uint8_t lead, std::uint8_t next) {
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
  return next >= low && next <= high;
}

}  // namespace utf8

// The text form of a stream of screen bytes, given in pieces split anywhere. Plain
// data, no allocation: a fault handler may use it.
class LogText {
 public:
  using Now = LogStamp (*)();

  // Gives `sink` (callable with a std::span<const char>) the text of `bytes`, in pieces.
  // `now` is asked once per line, when its first byte comes.
  template <class Sink>
  void format(std::span<const char> bytes, Now now, Sink&& sink);

  // A note of the platform's, `text`, on a line of its own, stamped: a screen line it
  // comes into is ended there, and the line end that the screen then gives is not
  // repeated.
  template <class Sink>
  void event(std::string_view text, Now now, Sink&& sink);

  // What was waiting for more that will not come: CRs as ^M, a cut UTF-8 sequence as
  // \xHH.
  template <class Sink>
  void finish(Sink&& sink);

 private:
  template <class Sink>
  class Out;
  template <class Sink>
  void put_byte(Out<Sink>& out, char c);
  template <class Sink>
  void put_partial_as_hex(Out<Sink>& out);

  static constexpr std::size_t longest_sequence = 4;

  bool line_started_ = false;
  bool broken_ = false;                           // a note ended the screen's line: its own line end is not repeated
  std::size_t held_crs_ = 0;                      // CRs not yet known to end a line
  std::array<char, longest_sequence> partial_{};  // a UTF-8 sequence begun
  std::size_t partial_size_ = 0;
  std::size_t partial_length_ = 0;  // the whole sequence's
};

template <class Sink>
class LogText::Out {
 public:
  explicit Out(Sink& sink) : sink_(sink) {}
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() { flush(); }

  void put(std::string_view text) {
    if (used_ + text.size() > buffer_.size()) flush();
    if (text.size() > buffer_.size()) {
      sink_(std::span<const char>(text.data(), text.size()));
      return;
    }
    std::copy(text.begin(), text.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
    used_ += text.size();
  }
  void put_shown(char c) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (!bytes::is_control(byte) || c == '\t') {
      put(std::string_view(&c, 1));
      return;
    }
    constexpr char caret_offset = 0x40;  // ^A is 0x01: '@' + the byte
    const std::array<char, 2> caret = {'^', byte == bytes::del ? '?' : static_cast<char>(c + caret_offset)};
    put(std::string_view(caret.data(), caret.size()));
  }
  void put_hex(char c) {
    constexpr std::string_view digits = "0123456789ABCDEF";
    constexpr unsigned nibble = 4;
    const auto byte = static_cast<std::uint8_t>(c);
    const std::array<char, 4> escaped = {'\\', 'x', digits[byte >> nibble], digits[byte & 0x0FU]};
    put(std::string_view(escaped.data(), escaped.size()));
  }
  void flush() {
    if (used_ != 0) sink_(std::span<const char>(buffer_.data(), used_));
    used_ = 0;
  }

 private:
  static constexpr std::size_t buffer_size = 512;
  Sink& sink_;
  std::array<char, buffer_size> buffer_{};  // NOLINT(cppcoreguidelines-pro-type-member-init)
  std::size_t used_ = 0;
};

template <class Sink>
void LogText::format(std::span<const char> bytes, Now now, Sink&& sink) {
  Out<Sink> out(sink);
  for (const char c : bytes) {
    if (broken_) {
      // The rest of the line end that a note already gave.
      if (c == '\r') continue;
      broken_ = false;
      if (c == '\n') continue;
    }
    if (!line_started_) {
      const LogStamp stamp = now();
      out.put(std::string_view(stamp.text.data(), stamp.text.size()));
      line_started_ = true;
    }
    if (c == '\r' || c == '\n') put_partial_as_hex(out);
    if (c == '\r') {
      ++held_crs_;
      continue;
    }
    if (c == '\n') {
      held_crs_ = 0;
      line_started_ = false;
      out.put("\n");
      continue;
    }
    for (; held_crs_ > 0; --held_crs_) out.put("^M");
    put_byte(out, c);
  }
}

// A UTF-8 sequence is held until it is whole; a byte that cannot go on with it shows the
// held bytes as \xHH and is taken afresh.
template <class Sink>
void LogText::put_byte(Out<Sink>& out, char c) {
  const auto byte = static_cast<std::uint8_t>(c);
  if (partial_size_ > 0) {
    const auto lead = static_cast<std::uint8_t>(partial_[0]);
    const bool fits = partial_size_ == 1 ? utf8::second_fits(lead, byte) : bytes::is_utf8_continuation(byte);
    if (fits) {
      partial_.at(partial_size_++) = c;
      if (partial_size_ == partial_length_) {
        out.put(std::string_view(partial_.data(), partial_size_));
        partial_size_ = 0;
      }
      return;
    }
    put_partial_as_hex(out);
  }
  const std::size_t length = utf8::length(byte);
  if (length == 1) {
    out.put_shown(c);
  } else if (length == 0) {
    out.put_hex(c);
  } else {
    partial_[0] = c;
    partial_size_ = 1;
    partial_length_ = length;
  }
}

template <class Sink>
void LogText::put_partial_as_hex(Out<Sink>& out) {
  for (std::size_t i = 0; i < partial_size_; ++i) out.put_hex(partial_.at(i));
  partial_size_ = 0;
}

template <class Sink>
void LogText::event(std::string_view text, Now now, Sink&& sink) {
  Out<Sink> out(sink);
  put_partial_as_hex(out);
  if (line_started_) {
    // CRs held there end the line with it.
    held_crs_ = 0;
    out.put("\n");
    line_started_ = false;
    broken_ = true;
  }
  const LogStamp stamp = now();
  out.put(std::string_view(stamp.text.data(), stamp.text.size()));
  out.put(text);
  out.put("\n");
}

template <class Sink>
void LogText::finish(Sink&& sink) {
  Out<Sink> out(sink);
  put_partial_as_hex(out);
  for (; held_crs_ > 0; --held_crs_) out.put("^M");
}

}  // namespace host
