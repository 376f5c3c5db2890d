// The keyboard side of the console: standard input read without blocking, decoded into
// PC key bytes. When to look and when to wait is the platform's (the key test).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/host/console/console_mode.h"
#include "platform/host/console/keys.h"
#include "platform/host/console/quiet_end.h"
#include "platform/host/console/quit_habits.h"
#include "platform/host/console/terminal_queries.h"
#include "platform/host/core/clock.h"

namespace host {

class Keyboard {
 public:
  // A descriptor that is not open gives no keys: whatever opens it later is not ours.
  Keyboard(int fd, InputMode mode, TerminalQueries* queries);

  void set_mode(InputMode mode) {
    mode_ = mode;
    habits_.watch(mode == InputMode::raw_terminal);
  }

  // The descriptor for the event loop to watch, -1 once no more input will come.
  int input_fd() const { return ended_ ? -1 : fd_; }
  // What the event loop found on input_fd() (poll's revents, 0 for nothing).
  void note_input(short revents);
  // The loop saw input that is not read yet.
  bool input_ready() const { return input_ready_; }
  // What the input has, if the loop saw some, then the escape time-out. Most looks find
  // no input, no sequence begun and no quiet end watched: a few tests, no call.
  void take_input() {
    if (input_ready_ || decoder_.in_sequence() || quiet_.watching()) take_input_now();
  }
  // One read, once the event loop has seen input.
  void read_input();
  // An escape sequence whose time is up gives its keys.
  void expire_escape(Time now) {
    if (decoder_.deadline()) decoder_.expire(now);
  }
  // That, and a quiet end that is due gives Alt+X.
  void expire(Time now);
  // When an escape sequence begun times out, if one is; else, with no key waiting,
  // when the quiet end is due, if it is watched.
  std::optional<Time> deadline() const {
    if (!decoder_.in_sequence() && !quiet_.watching()) return std::nullopt;  // the usual wait: none
    return deadline_now();
  }

  // Alt+X (0, then its scan code) once nothing has been typed or received for `quiet`,
  // as a person would end the session: counted from the first look, or from the end of
  // the input.
  enum class QuietFrom { first_look, end_of_input };
  void end_when_quiet(std::chrono::milliseconds quiet, QuietFrom from) {
    quiet_.arm(quiet, from == QuietFrom::end_of_input);
  }
  // The caller should say what the lines brought (note_line_bytes).
  bool watches_quiet() const { return quiet_.watching(); }
  // The lines have brought `total` bytes so far.
  void note_line_bytes(std::uint64_t total) {
    if (quiet_.line_moved(total)) quiet_.activity(Clock::now());
  }

  bool has_key() const { return decoder_.has_key(); }
  // The next key byte; has_key() must be true.
  int take() {
    if (quiet_.watching()) quiet_.activity(clock_now());
    const std::uint8_t key = decoder_.take();
    if (habits_.watching()) answer_habit(key);
    if (key != 0 && !after_zero_) ++keys_taken_;
    after_zero_ = key == 0 && !after_zero_;
    return key;
  }
  // Asked as a quit habit is answered: whether the keys the program sends go nowhere now
  // (its line is lost). Unset, they go to the line.
  void set_keys_go_nowhere(bool (*look)()) { keys_go_nowhere_ = look; }
  // The keys with a character (what the program sends) taken so far.
  std::uint64_t keys_taken() const { return keys_taken_; }
  // Whether keys typed so far wait to be taken: decoded, partly read, or still in the
  // input (looked at now).
  bool holds_keys();
  // When input last came (was read), if it has.
  std::optional<Time> last_came() const { return last_came_; }

 private:
  void take_input_now();
  std::optional<Time> deadline_now() const;
  void end_of_input();
  void answer_habit(std::uint8_t key);

  int fd_;
  InputMode mode_;
  keys::Decoder decoder_;
  bool ended_ = false;        // no more input will come
  bool input_ready_ = false;  // the event loop saw input: read it without asking again
  bool after_zero_ = false;   // the byte taken last began a key without a character
  std::uint64_t keys_taken_ = 0;
  std::optional<Time> last_came_;
  QuietEnd quiet_;
  QuitHabits habits_;  // watched on a terminal only
  bool (*keys_go_nowhere_)() = nullptr;
};

}  // namespace host
