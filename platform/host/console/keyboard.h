// The keyboard side of the console: standard input read without blocking, decoded into
// PC key bytes, and the idle wait of the key test.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/host/console/console_mode.h"
#include "platform/host/console/keys.h"
#include "platform/host/console/terminal_queries.h"

namespace host {

class Keyboard {
 public:
  // A descriptor that is not open gives no keys: whatever opens it later is not ours.
  Keyboard(int fd, InputMode mode, TerminalQueries* queries);

  void set_mode(InputMode mode) { mode_ = mode; }

  // Non-zero when a key byte is waiting. A delivery point. When the system did nothing
  // but test for keys since the previous call, it waits in the event loop for a key, a
  // line byte, a signal or a deadline: the main loop then costs nothing while idle, and
  // flowing data sees no delay.
  int kbhit();
  // The next key byte, waiting for one if need be. A delivery point.
  int getch();

 private:
  int input_fd() const { return ended_ ? -1 : fd_; }
  // What the event loop found on the input.
  void note_input(short revents);
  short wait_for_host();
  // What the input has, if the loop saw some, and the escape time-out.
  void take_input();
  void read_input();
  void settle_decoder();
  void end_of_input();

  int fd_;
  InputMode mode_;
  keys::Decoder decoder_;
  bool ended_ = false;        // no more input will come
  bool input_ready_ = false;  // the event loop saw input: read it without asking again
  // The first key test never waits: the program has not had a pass yet.
  std::uint64_t last_activity_ = UINT64_MAX;
};

}  // namespace host
