// Process start-up, run before main as a static initialiser: the console, signals and
// exit step (host::start_process), and the COM ports' connectors from the environment.
#include "platform/host/line_factory.h"
#include "platform/host/process.h"
#include "platform/pc/board.h"

namespace {

struct StartUp {
  StartUp() {
    host::start_process();
    pc::board().set_line_factory(host::open_port_from_env);
  }
};

// Before every other static initialiser: the exit step is then registered before any
// other exit work and so runs after all of it, and the console is ready for anything
// that prints early.
[[gnu::init_priority(101)]] const StartUp start_up;

}  // namespace
