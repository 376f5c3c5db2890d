// Process services behind the system's console: start-up before main, signals acted on
// in the main flow, and the platform's own exit step.
#pragma once

#include "platform/host/console/keyboard.h"

namespace host {

// The process's keyboard. Without start_process() it reads standard input as it finds
// it (tests of the system's modules), never blocking.
Keyboard& keyboard();

// Before main, once: the exit step, registered first so that it runs after every exit
// handler of the system (it writes out standard output, closes the lines, removing their
// lock files and links, and puts the terminal back); then the signal handlers, before
// anything is changed that a signal would have to put back; then raw keyboard and DOS
// text-mode standard output.
void start_process();

// exit() has begun: a signal noted from now on changes nothing, for the exit handlers
// already put everything back (and exit must not be entered twice).
void note_exit_started();

}  // namespace host
