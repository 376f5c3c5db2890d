// What each COM port is plugged into, from KOLVEN_COM1 ... KOLVEN_COM4.
#pragma once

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

// COM1 is plugged into `value` (the command line's LINE) rather than into KOLVEN_COM1;
// a bad value is said as one in KOLVEN_COM1 is.
void plug_com1_into(std::string value);

}  // namespace host
