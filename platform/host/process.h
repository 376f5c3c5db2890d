// Process services behind the system's console: start-up before main, signals acted on
// in the main flow, and the platform's own exit step.
#pragma once

#include "platform/host/console_input.h"

namespace host {

// The process's keyboard. Without start_process() it reads standard input as it finds
// it (tests of the system's modules), never blocking.
Keyboard& keyboard();

// Before main, once: raw keyboard, DOS text-mode standard output, signal handlers, the
// lines named by the environment, and the exit step, registered first so that it runs
// after every exit handler of the system: it writes out standard output, closes the
// lines (removing their lock files) and puts the terminal back.
void start_process();

// exit() has begun: a signal noted from now on changes nothing, for the exit handlers
// already put everything back (and exit must not be entered twice).
void note_exit_started();

}  // namespace host
