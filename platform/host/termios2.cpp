/*
 * Puts a tty into raw mode and gives it a UART's speed, framing and break, using the kernel's
 * termios2 calls. Raw mode, speed and framing are changed by reading the current settings,
 * altering the bits concerned and writing all back, so the others survive. Failures come back as
 * an errno, 0 meaning success.
 */
#include "platform/host/termios2.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <array>
#include <cerrno>

#include "platform/host/descriptor.h"
#include "platform/pc/uart_regs.h"

namespace host::termios2 {

namespace {

namespace lcr = pc::uart::lcr;

// Indexed by the word-length bits: 0 gives CS5, 3 gives CS8.
constexpr std::array<std::uint32_t, 4> word_lengths = {CS5, CS6, CS7, CS8};

int get(int fd, ::termios2& t) {
  return retry_eintr([&] { return ioctl(fd, TCGETS2, &t); }) == 0 ? 0 : errno;
}

int put(int fd, const ::termios2& t) {
  return retry_eintr([&] { return ioctl(fd, TCSETS2, &t); }) == 0 ? 0 : errno;
}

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

// Must cover every flag framing_for can set: going from CS8 to CS7 without clearing CSIZE would
// leave CS8.
std::uint32_t framing_mask() { return CSIZE | CSTOPB | PARENB | PARODD | CMSPAR; }

int make_raw(int fd) {
  ::termios2 t{};
  if (const int err = get(fd, t)) return err;
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                      IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // Without HUPCL, closing the device does not drop its modem lines; without CRTSCTS, the driver
  // leaves RTS to the program.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | HUPCL | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  // With VMIN 0, an idle line would read as 0 bytes, just like end of file.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return put(fd, t);
}

int set_line(int fd, std::optional<unsigned> speed, std::optional<std::uint8_t> lcr_value) {
  ::termios2 t{};
  if (const int err = get(fd, t)) return err;
  if (speed) {
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    // BOTHER takes the rate from c_ospeed and c_ispeed, so one without a Bnnn constant works too.
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ospeed = *speed;
    t.c_ispeed = *speed;
  }
  if (lcr_value) {
    t.c_cflag &= ~static_cast<tcflag_t>(framing_mask());
    t.c_cflag |= framing_for(*lcr_value).cflag;
  }
  return put(fd, t);
}

int set_break(int fd, bool on) {
  const unsigned long request = on ? TIOCSBRK : TIOCCBRK;
  return retry_eintr([&] { return ioctl(fd, request, 0); }) == 0 ? 0 : errno;
}

}  // namespace host::termios2
