// The keyboard side of the console: standard input read without blocking, decoded into
// PC key bytes. When to look and when to wait is the platform's (the key test).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/host/console/console_mode.h"
#include "platform/host/console/keys.h"
#include "platform/host/console/terminal_queries.h"
#include "platform/host/core/clock.h"

namespace host {

class Keyboard {
 public:
  // A descriptor that is not open gives no keys: whatever opens it later is not ours.
  Keyboard(int fd, InputMode mode, TerminalQueries* queries);

  void set_mode(InputMode mode) { mode_ = mode; }

  // The descriptor for the event loop to watch, -1 once no more input will come.
  int input_fd() const { return ended_ ? -1 : fd_; }
  // What the event loop found on input_fd() (poll's revents, 0 for nothing).
  void note_input(short revents);
  // The loop saw input that is not read yet.
  bool input_ready() const { return input_ready_; }
  // What the input has, if the loop saw some, then the escape time-out.
  void take_input();
  // One read, once the event loop has seen input.
  void read_input();
  // An escape sequence whose time is up gives its keys.
  void expire_escape(Time now) {
    if (decoder_.deadline()) decoder_.expire(now);
  }
  // When an escape sequence begun times out, if one is.
  std::optional<Time> deadline() const { return decoder_.deadline(); }

  bool has_key() const { return decoder_.has_key(); }
  // The next key byte; has_key() must be true.
  int take() { return decoder_.take(); }

 private:
  void end_of_input();

  int fd_;
  InputMode mode_;
  keys::Decoder decoder_;
  bool ended_ = false;        // no more input will come
  bool input_ready_ = false;  // the event loop saw input: read it without asking again
};

}  // namespace host
