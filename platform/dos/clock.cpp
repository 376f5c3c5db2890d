// The seconds clock. A DOS time() call let pending interrupts in, and a wait loop that
// only reads the clock and the receive ring relies on that to see new bytes: so here
// every time() is a delivery point too, and console output that has waited its longest
// goes out (a timed wait calls no key test). A timed wait also starts a polling round
// now and then, so that host lines go on delivering, at about the pace of a real line.
// The link wraps time() (see runtime.h).
#include <chrono>
#include <ctime>

#include "platform/host/text_output.h"
#include "platform/pc/board.h"

extern "C" {
std::time_t __real_time(std::time_t* t);  // NOLINT(bugprone-reserved-identifier): linker --wrap names

std::time_t __wrap_time(std::time_t* t) {  // NOLINT(bugprone-reserved-identifier)
  constexpr std::chrono::milliseconds round_interval{1};
  static std::chrono::steady_clock::time_point next_round{};
  if (const auto now = std::chrono::steady_clock::now(); now >= next_round) {
    next_round = now + round_interval;
    pc::board().new_poll_round();
  }
  pc::board().note_activity();
  pc::board().delivery_point();
  if (host::ConsoleWriter* out = host::console_output()) out->write_pending_if_due();
  return __real_time(t);
}
}
