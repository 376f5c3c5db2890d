// The seconds clock. A DOS time() call let pending interrupts in, and a wait loop that
// only reads the clock and the receive ring relies on that to see new bytes: so here
// every time() is a delivery point too, and console output that has waited its longest
// goes out (a timed wait calls no key test). The link wraps time() (see CMakeLists.txt).
#include <ctime>

#include "platform/host/text_output.h"
#include "platform/pc/board.h"

extern "C" {
std::time_t __real_time(std::time_t* t);  // NOLINT(bugprone-reserved-identifier): linker --wrap names

std::time_t __wrap_time(std::time_t* t) {  // NOLINT(bugprone-reserved-identifier)
  pc::board().note_activity();
  pc::board().delivery_point();
  if (host::ConsoleWriter* out = host::console_output()) out->write_pending_if_due();
  return __real_time(t);
}
}
