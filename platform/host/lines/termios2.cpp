#include "platform/host/lines/termios2.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <array>
#include <cerrno>
#include <string>

#include "platform/host/core/descriptor.h"
#include "platform/pc/uart_regs.h"

namespace host::termios2 {

namespace {

namespace lcr = pc::uart::lcr;

constexpr std::array<std::uint32_t, 4> word_lengths = {CS5, CS6, CS7, CS8};

bool get(int fd, ::termios2& t) { return retry_eintr([&] { return ioctl(fd, TCGETS2, &t); }) == 0; }

bool put(int fd, const ::termios2& t) { return retry_eintr([&] { return ioctl(fd, TCSETS2, &t); }) == 0; }

}  // namespace

Framing framing_for(std::uint8_t lcr_value) {
  Framing f;
  f.cflag = word_lengths[lcr_value & lcr::wls_mask];
  // With five data bits the UART sends 1.5 stop bits; CSTOPB is the nearest a tty has.
  if (lcr_value & lcr::stb) f.cflag |= CSTOPB;
  if (lcr_value & lcr::pen) {
    f.cflag |= PARENB;
    // Even parity select clear is odd parity. With stick parity the same bit picks the
    // fixed value: EPS clear sends 1 (mark, CMSPAR|PARODD), EPS set sends 0 (space).
    if (!(lcr_value & lcr::eps)) f.cflag |= PARODD;
    if (lcr_value & lcr::stick) f.cflag |= CMSPAR;
  }
  f.send_break = (lcr_value & lcr::sbrk) != 0;
  return f;
}

std::uint32_t framing_mask() { return CSIZE | CSTOPB | PARENB | PARODD | CMSPAR; }

Result<void> make_raw(int fd) {
  ::termios2 t{};
  if (!get(fd, t)) return system_failure("cannot set raw mode");
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                      IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | HUPCL | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (!put(fd, t)) return system_failure("cannot set raw mode");
  return {};
}

Result<void> set_line(int fd, std::optional<unsigned> speed, std::optional<std::uint8_t> lcr_value) {
  const auto failed = [&] {
    const int err = errno;
    return system_failure(speed ? "cannot set " + std::to_string(*speed) + " bit/s and the framing" : std::string("cannot set the framing"), err);
  };
  ::termios2 t{};
  if (!get(fd, t)) return failed();
  if (speed) {
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ospeed = *speed;
    t.c_ispeed = *speed;
  }
  if (lcr_value) {
    t.c_cflag &= ~static_cast<tcflag_t>(framing_mask());
    t.c_cflag |= framing_for(*lcr_value).cflag;
  }
  if (!put(fd, t)) return failed();
  return {};
}

Result<void> set_break(int fd, bool on) {
  const unsigned long request = on ? TIOCSBRK : TIOCCBRK;
  if (retry_eintr([&] { return ioctl(fd, request, 0); }) != 0) {
    return system_failure(on ? "cannot start break" : "cannot end break");
  }
  return {};
}

}  // namespace host::termios2
