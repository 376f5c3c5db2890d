// The seconds clock. A DOS time() call let pending interrupts in, and a wait loop that
// only reads the clock and the receive ring relies on that to see new bytes: so here
// every time() is a delivery point too. Now and then it is also a look at the host
// (lines that ran dry may read again) and console output that has waited its longest
// goes out, for a timed wait calls no key test. The link wraps time() (see runtime.h).
#include <ctime>

#include "platform/host/loop/event_loop.h"
#include "platform/host/console/text_output.h"
#include "platform/pc/board.h"

extern "C" {
std::time_t __real_time(std::time_t* t);  // NOLINT(bugprone-reserved-identifier): linker --wrap names

std::time_t __wrap_time(std::time_t* t) {  // NOLINT(bugprone-reserved-identifier)
  pc::Board& board = pc::board();
  board.note_activity();
  board.release_set_up_lines();
  board.delivery_point();
  if (host::EventLoop& loop = host::event_loop(); loop.look_due()) {
    const host::Time now = host::Clock::now();
    if (host::ConsoleWriter* out = host::console_output()) out->write_pending_if_due(now);
    (void)loop.look_if_due(-1, now);
    board.delivery_point();
  }
  return __real_time(t);
}
}
