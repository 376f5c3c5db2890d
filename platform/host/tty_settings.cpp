/*
 * Brings a host tty to the wanted speed and framing first, then to the wanted break state,
 * stopping at the first error.
 */
#include "platform/host/tty_settings.h"

#include <cerrno>
#include <cstring>

#include "platform/host/termios2.h"

namespace host {

std::string put_tty_settings(int fd, const WantedLine& wanted, bool& break_on) {
  std::optional<std::uint8_t> framing;
  if (wanted.lcr) framing = *wanted.lcr;
  if (const int err = termios2::set_line(fd, wanted.speed, framing)) {
    std::string what = "cannot set";
    if (wanted.speed) what += " " + std::to_string(*wanted.speed) + " bit/s";
    return what + " and framing: " + std::strerror(err);
  }
  const bool want_break = wanted.lcr && termios2::framing_for(*wanted.lcr).send_break;
  if (want_break != break_on) {
    // A pty ignores break; a device that refuses it keeps sending data.
    if (const int err = termios2::set_break(fd, want_break); err != 0 && err != ENOTTY && err != EINVAL) {
      return std::string("cannot ") + (want_break ? "start" : "end") + " break: " + std::strerror(err);
    }
    // Also reached after a tolerated ENOTTY or EINVAL, so a device without break is not asked
    // again at each call; any other failure returns above with the old state kept, and the next
    // call tries again.
    break_on = want_break;
  }
  return {};
}

}  // namespace host
