// Process start-up, run before main as a static initialiser: the console, signals and
// exit step (host::start_process), then every COM port's connector from the
// environment, opened now so that what opening says comes before the program's first
// line. Host lines keep the far end's bytes until the program has set its port up.
#include "platform/host/lines/line_factory.h"
#include "platform/host/process/process.h"
#include "platform/pc/board.h"

namespace {

struct StartUp {
  StartUp() {
    host::start_process();
    pc::Board& board = pc::board();
    board.hold_lines_until_set_up();
    host::plug_ports_from_env(board);
  }
};

// Before every other static initialiser: the exit step is then registered before any
// other exit work and so runs after all of it, and the console is ready for anything
// that prints early.
[[gnu::init_priority(101)]] const StartUp start_up;

}  // namespace
