#include "platform/host/lines/tty_line.h"

#include <cerrno>

#include "platform/host/console/messages.h"
#include "platform/host/lines/termios2.h"

namespace host {

namespace {

// Applies the wanted speed, framing and break to `fd`; `break_on` is kept up to date.
Result<void> put_tty_settings(int fd, const WantedLine& wanted, bool& break_on) {
  if (auto set = termios2::set_line(fd, wanted.speed, wanted.framing); !set.ok()) return set;
  const bool want_break = wanted.framing && wanted.framing->send_break;
  if (want_break != break_on) {
    // A pty ignores break; a device that refuses it keeps sending data.
    if (auto set = termios2::set_break(fd, want_break); !set.ok()) {
      const int err = set.failure().error;
      if (err != ENOTTY && err != EINVAL) return set;
    }
    break_on = want_break;
  }
  return {};
}

}  // namespace

void TtyLine::push_settings() {
  if (const Result<void> put = put_tty_settings(fd(), wanted(), break_on_); !put.ok()) say(com(), put.reason());
}

}  // namespace host
