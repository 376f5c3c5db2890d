#include "platform/host/lines/termios2.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <array>
#include <cerrno>
#include <string>

#include "platform/host/core/descriptor.h"

namespace host::termios2 {

namespace {

constexpr unsigned five_bits = 5;
constexpr std::array<std::uint32_t, 4> word_lengths = {CS5, CS6, CS7, CS8};

bool get(int fd, ::termios2& t) {
  return retry_eintr([&] { return ioctl(fd, TCGETS2, &t); }) == 0;
}

bool put(int fd, const ::termios2& t) {
  return retry_eintr([&] { return ioctl(fd, TCSETS2, &t); }) == 0;
}

}  // namespace

Cflags cflags_for(const pc::Framing& framing) {
  Cflags f;
  f.cflag = word_lengths.at(framing.data_bits - five_bits);
  // 1.5 stop bits (with five data bits) has no flag of its own: CSTOPB is the nearest.
  if (framing.stop_bits != pc::StopBits::one) f.cflag |= CSTOPB;
  switch (framing.parity) {
    case pc::Parity::none: break;
    case pc::Parity::odd: f.cflag |= PARENB | PARODD; break;
    case pc::Parity::even: f.cflag |= PARENB; break;
    // Stick parity: CMSPAR, with PARODD for a fixed 1.
    case pc::Parity::mark: f.cflag |= PARENB | CMSPAR | PARODD; break;
    case pc::Parity::space: f.cflag |= PARENB | CMSPAR; break;
  }
  f.send_break = framing.send_break;
  return f;
}

std::uint32_t framing_mask() { return CSIZE | CSTOPB | PARENB | PARODD | CMSPAR; }

Result<void> make_raw(int fd) {
  ::termios2 t{};
  if (!get(fd, t)) return system_failure("cannot set raw mode");
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                                      INPCK | IUCLC | IMAXBEL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | HUPCL | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  // A blocking read returns as soon as one byte is there, with no timer.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (!put(fd, t)) return system_failure("cannot set raw mode");
  return {};
}

Result<void> set_line(int fd, std::optional<unsigned> speed, const std::optional<pc::Framing>& framing) {
  const auto failed = [&] {
    const int err = errno;
    return system_failure(speed ? "cannot set " + std::to_string(*speed) + " bit/s and the framing"
                                : std::string("cannot set the framing"),
                          err);
  };
  ::termios2 t{};
  if (!get(fd, t)) return failed();
  if (speed) {
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ospeed = *speed;
    t.c_ispeed = *speed;
  }
  if (framing) {
    t.c_cflag &= ~static_cast<tcflag_t>(framing_mask());
    t.c_cflag |= cflags_for(*framing).cflag;
  }
  if (!put(fd, t)) return failed();
  return {};
}

// The break lasts until a call with on false; no time limit is set here.
Result<void> set_break(int fd, bool on) {
  const unsigned long request = on ? TIOCSBRK : TIOCCBRK;
  if (retry_eintr([&] { return ioctl(fd, request, 0); }) != 0) {
    return system_failure(on ? "cannot start break" : "cannot end break");
  }
  return {};
}

}  // namespace host::termios2
