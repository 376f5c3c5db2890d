// The C run-time services that the system's modules rely on besides the console: the
// seconds clock, exit and the exit handlers. They keep their standard names and
// declarations, from <ctime> and <cstdlib>, and the platform does work of its own inside
// two of them: the link wraps time() and exit() (platform/dos/CMakeLists.txt) in every
// program that links these services, so that each call of either there, a test's too,
// is the platform's:
//
//   time(t)      also a delivery point, as a DOS time() call let pending interrupts in,
//                so a wait loop that only reads the clock and the receive ring sees new
//                bytes (delivery.h says what a delivery point does). Its seconds are the
//                wall clock's at start moved on by a monotonic clock: they never run
//                backwards, whatever is done to the wall clock meanwhile.
//   exit(status) first writes out the console output deferred, so that what reached the
//                console before the exit is on the screen before any exit handler runs;
//                from then on a signal changes nothing. The exit handlers then run, most
//                recent first, and last the platform's exit step: standard output, the
//                lines closed, the terminal put back. (A return from main reaches the C
//                library's exit unwrapped; the exit step still writes the output out.)
//   atexit(f)    the C library's, with no limit of its own.
#pragma once

#include <cstdlib>
#include <ctime>
