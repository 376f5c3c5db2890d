// Process services behind the system's console: the steps of the start-up before main
// (the platform's start-up runs them, in this order), signals acted on in the main flow,
// and the platform's own exit step.
#pragma once

#include <chrono>
#include <csignal>
#include <optional>

#include "platform/host/console/keyboard.h"

namespace host {

// The process's keyboard. Without the start-up it reads standard input as it finds it
// (tests of the system's modules), never blocking.
Keyboard& keyboard();

// A standard descriptor closed at start is opened on /dev/null, so that no line or file
// opened later takes its number and is read as the keyboard or written as the screen.
void keep_standard_descriptors_open();

// The exit step, registered before any other exit work so that it runs after every exit
// handler of the system: standard output written out, then `close_lines` (which removes
// their lock files and links), then the terminal put back.
void register_exit_step(void (*close_lines)());

// Every signal that ends a process is noted and acted on in the main flow (see
// act_on_noted_signal); the processor exceptions put back what they can and end it.
// Before anything is changed that a signal would have to put back.
void install_signal_handlers();

// kolven's end without a person (its command line's --exit-after): the keyboard gives
// Alt+X once nothing was typed or received for `quiet`. With `from_start` (the option
// given) this is counted from the start, whatever standard input is; else only a
// standard input that is not a terminal counts it, from its end. Without it a session
// never ends so.
struct QuietEnding {
  std::chrono::milliseconds quiet;
  bool from_start;
};

// Raw keyboard, DOS text-mode standard output (and standard error when it is the screen's
// terminal), the session log linked to the screen; the keyboard's quiet end, if any.
void set_console_modes(const std::optional<QuietEnding>& quiet_ending);

// A lost line found again asks the keyboard whether keys typed meanwhile still wait or
// still come; the keyboard asks COM1's line whether keys go nowhere.
void let_lines_ask_the_keyboard();

// At every delivery point with IF set: a signal noted since ends the program here,
// through exit(), and a continued process gets its terminal modes again.
void act_on_noted_signal();
// Non-zero while act_on_noted_signal() has something to do: set by the signal handlers,
// so that a delivery point can skip the call until then.
const volatile std::sig_atomic_t& signal_attention();

// exit() has begun: a signal noted from now on changes nothing, for the exit handlers
// already put everything back (and exit must not be entered twice).
void note_exit_started();

}  // namespace host
