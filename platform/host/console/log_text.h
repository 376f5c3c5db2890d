// The session log as a person reads it (--log-format text): each line end the screen
// was given (LF, with the CRs before it) as one LF, every other control byte as ^X
// (ESC as ^[, DEL as ^?), other bytes as they are, and each line stamped at its start
// with the local time it began.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/host/core/terminal_bytes.h"

namespace host {

// "2026-12-24T10:15:30.123 ": ISO 8601 to the millisecond, and the blank after it.
struct LogStamp {
  static constexpr std::size_t size = 24;
  std::array<char, size> text{};
};

// `unix_ms` after the epoch, as a clock `utc_offset_s` seconds east of UTC shows it.
// Async-signal-safe.
LogStamp stamp_of(std::int64_t unix_ms, long utc_offset_s) noexcept;

// Now, in local time: the zone's offset is looked up for this moment.
LogStamp local_stamp_now();
// The same from a fault handler, with the offset last looked up. Async-signal-safe.
LogStamp local_stamp_now_at_fault() noexcept;

// The text form of a stream of screen bytes, given in pieces split anywhere. Plain
// data, no allocation: a fault handler may use it.
class LogText {
 public:
  using Now = LogStamp (*)();

  // Gives `sink` (callable with a std::span<const char>) the text of `bytes`, in pieces.
  // `now` is asked once per line, when its first byte comes.
  template <class Sink>
  void format(std::span<const char> bytes, Now now, Sink&& sink);

  // CRs that were waiting for a LF that will not come, as ^M.
  template <class Sink>
  void finish(Sink&& sink);

 private:
  template <class Sink>
  class Out;

  bool line_started_ = false;
  std::size_t held_crs_ = 0;  // CRs not yet known to end a line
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
    std::copy(text.begin(), text.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
    used_ += text.size();
  }
  void put_shown(char c) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (!bytes::is_control(byte)) {
      put(std::string_view(&c, 1));
      return;
    }
    constexpr char caret_offset = 0x40;  // ^A is 0x01: '@' + the byte
    const std::array<char, 2> caret = {'^', byte == bytes::del ? '?' : static_cast<char>(c + caret_offset)};
    put(std::string_view(caret.data(), caret.size()));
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
    if (!line_started_) {
      const LogStamp stamp = now();
      out.put(std::string_view(stamp.text.data(), stamp.text.size()));
      line_started_ = true;
    }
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
    out.put_shown(c);
  }
}

template <class Sink>
void LogText::finish(Sink&& sink) {
  Out<Sink> out(sink);
  for (; held_crs_ > 0; --held_crs_) out.put("^M");
}

}  // namespace host
