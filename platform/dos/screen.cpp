// The screen as the system's modules write it, `cout << c << flush` a byte at a time:
// the link wraps the C++ library's ostream::put(char) and ostream::flush()
// (CMakeLists.txt), so that on the console's stream each costs a few instructions, not
// a sentry and a virtual call into the stream buffer. Any other stream, or the console's
// in a state the library must handle (an error, a tie, unitbuf), gets the library's own.
//
// When it applies: a wrap reaches only calls made from outside the C++ library. flush
// is always such a call. put is one only where the compiler inlines the library's
// operator<<(ostream&, char), which calls put, into the caller: the Release build (LTO)
// does for the program's `cout << c`, a Debug build does not, and there the library's
// own operator calls its own put, unwrapped (the output is the same, only slower). The
// package test fails when the Release build's main no longer calls the wrapped put.
#include <ostream>

#include "platform/host/console/text_output.h"

// The members as the linker names them: `this` is the first argument, and the reference
// returned is a pointer.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming): linker --wrap names
extern "C" {
std::ostream* __real__ZNSo3putEc(std::ostream* os, char c);
std::ostream* __real__ZNSo5flushEv(std::ostream* os);

std::ostream* __wrap__ZNSo3putEc(std::ostream* os, char c) {
  if (host::put_to_console(*os, c)) return os;
  return __real__ZNSo3putEc(os, c);
}

std::ostream* __wrap__ZNSo5flushEv(std::ostream* os) {
  if (host::flush_console(*os)) return os;
  return __real__ZNSo5flushEv(os);
}
}
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)
