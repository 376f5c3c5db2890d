// What each COM port is plugged into, from KOLVEN_COM1 ... KOLVEN_COM4.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/pc/line.h"

namespace host {

// The line named by KOLVEN_COM<com+1>, opened now. Null when the variable is unset,
// empty or "none", or when the value is bad or the line cannot be opened; then one line
// on standard error names the port, the value (escaped, cut when very long) and the
// reason. Unset KOLVEN_COM1 says how to plug the port in; unset COM2-4 say nothing. A
// pty's slave path is said on standard error: "COM1 is /dev/pts/N".
//
// When COM1 is set up and standard error is a terminal, a line says what it is plugged
// into and that Alt+X quits: the pty's line, or one of its own (see start_hint.h).
//
// Values: a device path; loopback; pty or pty:LINK; tcp:HOST:PORT (HOST a name, an IPv4
// address or an IPv6 address in brackets); rfc2217:HOST:PORT (the same, telnet with
// the COM-PORT-OPTION); unix:PATH. Device lines honour
// $KOLVEN_LOCK_DIR for their UUCP lock file (see lock_file.h).
std::unique_ptr<pc::LineBackend> open_port_from_env(unsigned com);

// One attempt at the line of `com`, as open_port_from_env(); but under --wait, COM1
// whose line is not there yet (a device not plugged in, a server not listening, a Unix
// socket not made) is `not_there_yet` rather than refused, and the first such attempt
// says what is awaited ("COM1: waiting for LINE: REASON; Ctrl+C ends the wait"). A
// value that can never be a line (bad syntax, a new pty that cannot be made) is refused
// as without --wait.
struct PortAttempt {
  std::unique_ptr<pc::LineBackend> line;
  bool not_there_yet = false;
};
PortAttempt try_port_from_env(unsigned com);

// How often a line not there yet is tried again: as a lost line is looked for.
inline constexpr std::chrono::seconds wait_interval{1};

// COM1 is plugged into `value` (the command line's LINE) rather than into KOLVEN_COM1;
// a bad value is said as one in KOLVEN_COM1 is.
void plug_com1_into(std::string value);

// COM1 waits for its line (the command line's --wait): see try_port_from_env().
void wait_for_com1();

}  // namespace host
