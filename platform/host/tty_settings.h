// Putting what the UART asked for onto a host tty (a serial device or a pty master).
#pragma once

#include <string>

#include "platform/host/fd_line.h"

namespace host {

// Applies the wanted speed, framing and break to `fd`. `break_on` is the break state
// the tty has now and is kept up to date. An error text, or empty.
std::string put_tty_settings(int fd, const WantedLine& wanted, bool& break_on);

}  // namespace host
