// Terminal keyboard input to the byte stream a PC keyboard gives through getch(): a key
// without a character is 0 and then its BIOS scan code. Pure: bytes and times in, key
// bytes out, so tests can feed it directly.
//
// Key table as built (scan codes in hex; "-" is the same code as the plain key):
//
//   key          terminal sends (xterm, VTE, tmux, Linux console)      plain shift ctrl alt
//   F1  - F4     ESC O P..S, ESC [ 11~..14~, ESC [ [ A..D, ESC [1;mP..S  3B-3E 54-57 5E-61 68-6B
//   F5           ESC [ 15~, ESC [ [ E                                    3F    58    62    6C
//   F6  - F10    ESC [ 17~..21~                                          40-44 59-5D 63-67 6D-71
//   F11, F12     ESC [ 23~, 24~                                          85,86 87,88 89,8A 8B,8C
//   Shift+F3-F10 ESC [ 25~,26~,28~,29~,31~..34~ (Linux console F13-F20)  56-5D
//   Up           ESC [ A, ESC O A                                        48    -     8D    98
//   Down         ESC [ B, ESC O B                                        50    -     91    A0
//   Right        ESC [ C, ESC O C                                        4D    -     74    9D
//   Left         ESC [ D, ESC O D                                        4B    -     73    9B
//   Home         ESC [ H, ESC O H, ESC [ 1~, ESC [ 7~                    47    -     77    97
//   End          ESC [ F, ESC O F, ESC [ 4~, ESC [ 8~                    4F    -     75    9F
//   Insert       ESC [ 2~                                                52    -     92    A2
//   Delete       ESC [ 3~                                                53    -     93    A3
//   Page Up      ESC [ 5~                                                49    -     84    99
//   Page Down    ESC [ 6~                                                51    -     76    A1
//   Shift+Tab    ESC [ Z                                                 0F    0F    94    A5
//
// Modifiers come as ESC [ n ; m ~, ESC [ 1 ; m X or ESC O m X with m - 1 a bit set of
// Shift 1, Alt 2, Ctrl 4, Meta 8 (Meta counts as Alt). As on the PC, Alt wins over Ctrl
// and Ctrl over Shift.
//
// Alt+key is ESC before the key; Shift does not change the code, as on the PC:
//   Alt+Q..P 10-19, Alt+A..L 1E-26, Alt+Z..M 2C-32 (Alt+X 2D), Alt+1..9 78-80,
//   Alt+0 81, Alt+- 82, Alt+= 83, Alt+[ 1A, Alt+] 1B, Alt+; 27, Alt+' 28, Alt+` 29,
//   Alt+\ 2B, Alt+, 33, Alt+. 34, Alt+/ 35, Alt+Backspace 0E, Alt+Enter 1C,
//   Alt+Tab A5; Alt+Space is a plain space, as the BIOS gives it.
//
// Everything else: NUL (Ctrl+@, Ctrl+Space) is the extended key 03, as on the PC;
// DEL (0x7F) is Backspace 0x08; ESC alone, with nothing after it
// within escape_delay, is 0x1B; ESC ESC is 0x1B and a new start. A sequence not
// understood, or cut short (nothing more within sequence_delay), is 0 then `unknown`,
// its bytes (and a late tail of a cut-short one) swallowed. All other bytes, 8-bit and
// UTF-8 included, are keys of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

#include "platform/host/console/terminal_queries.h"

namespace host::keys {

// Code after 0 for a sequence that is not understood: no PC key has it, and it is never
// Alt+X's 0x2D.
inline constexpr std::uint8_t unknown = 0xFF;

// Alt+X's scan code: the key that ends the program.
inline constexpr std::uint8_t alt_x = 0x2D;

// A lone ESC, or ESC [ / ESC O with nothing after them (Alt+[ and Alt+O), is a key of
// its own when nothing follows this soon; a person cannot type the next byte faster.
inline constexpr std::chrono::milliseconds escape_delay{40};
// Within a sequence that has begun its parameters only a terminal is typing; a pause
// this long means it was cut short.
inline constexpr std::chrono::milliseconds sequence_delay{250};

class Decoder {
 public:
  explicit Decoder(TerminalQueries* queries = nullptr) : queries_(queries) {}

  // Terminal bytes read at `now`.
  void feed(std::span<const std::uint8_t> bytes, Time now);
  // Ends a partly read sequence whose time is up by `now`.
  void expire(Time now);
  // When expire() has something to do, if anything is partly read.
  std::optional<Time> deadline() const;

  bool has_key() const { return !keys_.empty(); }
  // A sequence is begun: deadline() may give a time.
  bool in_sequence() const { return state_ != State::ground; }
  std::uint8_t take();
  // A key without a character that no terminal byte gave (the platform's own Alt+X):
  // 0, then `code`, after the keys already decoded.
  void give_extended(std::uint8_t code) { extended(code); }

 private:
  enum class State : std::uint8_t {
    ground,
    escape,      // ESC read
    csi,         // ESC [ and its parameters so far
    linux_fkey,  // ESC [ [ (the Linux console's F1-F5)
    ss3,         // ESC O and a modifier so far
    utf8_tail,   // continuation bytes of an Alt+non-ASCII character, swallowed
    late_tail,   // the rest of a sequence that was cut short, swallowed
  };
  static constexpr std::size_t longest_sequence = 64;

  void on_byte(std::uint8_t byte, Time now);
  void on_ground(std::uint8_t byte);
  void on_escape(std::uint8_t byte);
  void on_csi(std::uint8_t byte, Time now);
  void on_linux_fkey(std::uint8_t byte);
  void on_ss3(std::uint8_t byte);
  void on_utf8_tail(std::uint8_t byte);
  void on_late_tail(std::uint8_t byte);

  void finish_csi(std::uint8_t final_byte, Time now);
  bool is_expected_answer(std::uint8_t final_byte, Time now);
  void start(State state);
  void start_late_tail(Time now);
  void ordinary(std::uint8_t byte) { keys_.push_back(byte); }
  void extended(std::uint8_t code);

  TerminalQueries* queries_;
  std::deque<std::uint8_t> keys_;
  State state_ = State::ground;
  std::string sequence_;  // bytes of the sequence being read, from its ESC
  unsigned utf8_left_ = 0;
  Time last_byte_{};
};

}  // namespace host::keys
