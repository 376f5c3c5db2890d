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
//
// The C++ library's ostream::put(char) and ostream::flush() are wrapped too, for the
// screen's `cout << c << flush` (platform/dos/screen.cpp): on the console's stream in a
// plain state they hand the byte to the console directly. Only calls from outside the
// library are wrapped: flush always, put where the compiler inlines the library's
// operator<<(ostream&, char) into the caller, as the Release build does for the
// program's `cout << c` (a Debug build does not: the library's put then runs, with the
// same output). Either way what reaches the screen, and in what order, is the same.
#pragma once

#include <cstdlib>
#include <ctime>
