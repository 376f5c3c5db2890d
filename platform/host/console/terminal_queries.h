// Questions that went out to the terminal through the console output, so that their
// answers on the keyboard side are passed on as ordinary bytes and not taken for keys.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/host/core/clock.h"
#include "platform/host/core/terminal_bytes.h"

namespace host {

// The kinds of answer a terminal sends back on its input.
enum class Answer : std::uint8_t {
  cursor_position,       // ESC [ 6 n      ->  ESC [ row ; col R
  status,                // ESC [ 5 n      ->  ESC [ 0 n
  primary_attributes,    // ESC [ c        ->  ESC [ ? ... c
  secondary_attributes,  // ESC [ > c      ->  ESC [ > ... c
};
inline constexpr std::size_t answer_kinds = 4;

// A terminal answers within milliseconds; a question left unanswered this long (the
// output went to a file, or the terminal ignores it) no longer makes an answer-shaped
// key an answer.
inline constexpr std::chrono::seconds answer_window{5};

class TerminalQueries {
 public:
  // Notes every query in bytes written to the console; a query may be split across
  // calls, as when a device on the line sends it one byte at a time.
  void scan_output(std::span<const std::uint8_t> bytes, Time now);
  // False when scan_output could find nothing in `bytes` (no sequence under way, no ESC):
  // the console then skips it, and reads no clock, for every byte of a plain stream.
  bool may_hold_query(std::span<const std::uint8_t> bytes) const {
    return state_ != State::ground || std::find(bytes.begin(), bytes.end(), bytes::esc) != bytes.end();
  }
  bool may_hold_query(std::uint8_t byte) const { return state_ != State::ground || byte == bytes::esc; }

  // True, and the question is taken off, when an answer of this kind is expected.
  bool take(Answer kind, Time now);

 private:
  enum class State : std::uint8_t { ground, escape, csi };
  struct Pending {
    unsigned count = 0;
    Time last{};
  };
  static constexpr unsigned most_pending = 16;
  static constexpr std::size_t longest_query = 8;

  void on_byte(std::uint8_t byte, Time now);
  void finish_query(std::uint8_t final_byte, Time now);

  State state_ = State::ground;
  std::string body_;  // parameter and intermediate bytes of the sequence being read
  std::array<Pending, answer_kinds> pending_{};
};

}  // namespace host
