// A host line on a tty, a serial device or a pty master (whose settings are its
// slave's): what the UART asked for goes on through termios2.
#pragma once

#include "platform/host/lines/fd_line.h"

namespace host {

class TtyLine : public FdLine {
 protected:
  using FdLine::FdLine;

  // Speed, framing and break; a failure is said on standard error.
  void push_settings() final;
  // The descriptor is gone: the next one starts without a break.
  void forget_break() { break_on_ = false; }

 private:
  bool break_on_ = false;  // the break state the tty has now
};

}  // namespace host
