// The keyboard side of the console: standard input read without blocking, decoded into
// PC key bytes, and the idle wait of the key test.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/host/console_mode.h"
#include "platform/host/keys.h"
#include "platform/host/terminal_queries.h"

namespace host {

// A key test finding nothing, when nothing but key tests happened since the last one,
// waits this long at most for a key or a line byte: the main loop then costs next to
// nothing while idle, and a key or byte still ends the wait at once.
inline constexpr std::chrono::milliseconds idle_wait{50};
// While the loop is busy, standard input is looked at no more often than this: a system
// call per pass would cost more than the rest of the pass. Keys wait at most this long.
inline constexpr std::chrono::microseconds busy_input_interval{100};

class Keyboard {
 public:
  // A descriptor that is not open gives no keys: whatever opens it later is not ours.
  Keyboard(int fd, InputMode mode, TerminalQueries* queries);

  void set_mode(InputMode mode) { mode_ = mode; }

  // Non-zero when a key byte is waiting. A delivery point; waits (bounded) only when the
  // system did nothing but test for keys since the previous call.
  int kbhit();
  // The next key byte, waiting for one if need be. A delivery point.
  int getch();

 private:
  // What one poll() found.
  struct Readiness {
    bool input = false;
    bool line = false;
  };

  void read_input();
  Readiness wait(std::chrono::milliseconds longest, bool with_lines);
  std::chrono::milliseconds wait_limit(std::chrono::milliseconds longest) const;
  void settle_decoder();
  void end_of_input() { ended_ = true; }

  int fd_;
  InputMode mode_;
  keys::Decoder decoder_;
  bool ended_ = false;        // no more input will come
  bool input_ready_ = false;  // the last wait saw input: read it without asking again
  // A line that poll() finds ready while nothing comes of it (no routine takes its bytes)
  // would end every wait at once: until something happens, waits leave the lines out.
  bool woke_on_line_ = false;
  bool lines_stale_ = false;
  std::uint64_t last_activity_ = 0;
  Time next_input_look_{};
};

}  // namespace host
