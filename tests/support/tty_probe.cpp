// Apart from the other test code: the kernel's termios2 header clashes with <termios.h>.
#include "support/tty_probe.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace kolven::testing {

// The caller's open descriptor is read with TCGETS2 into a local termios2; the setters then change
// their own bits and write the whole structure back with TCSETS2. A failed read ends the call
// before any write, giving false or a TtyFraming whose ok is still false.
TtyFraming read_framing(int fd) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return {};
  TtyFraming f;
  f.speed = t.c_ospeed;
  switch (t.c_cflag & CSIZE) {
    case CS5: f.data_bits = 5; break;
    case CS6: f.data_bits = 6; break;
    case CS7: f.data_bits = 7; break;
    default: f.data_bits = 8; break;
  }
  f.parenb = (t.c_cflag & PARENB) != 0;
  f.cstopb = (t.c_cflag & CSTOPB) != 0;
  f.parodd = (t.c_cflag & PARODD) != 0;
  f.cmspar = (t.c_cflag & CMSPAR) != 0;
  f.raw = (t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN)) == 0 &&
          (t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP)) == 0 && (t.c_oflag & OPOST) == 0;
  f.hupcl = (t.c_cflag & HUPCL) != 0;
  // Both bits must be set; CREAD alone gives false.
  f.local = (t.c_cflag & (CLOCAL | CREAD)) == (CLOCAL | CREAD);
  f.ok = true;
  return f;
}

bool set_hupcl(int fd) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_cflag |= HUPCL;
  return ioctl(fd, TCSETS2, &t) == 0;
}

bool set_framing(int fd, unsigned speed, unsigned data_bits, bool parenb, bool cstopb, bool hupcl) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  // Multi-bit fields need clearing before the OR: CS7 added over a leftover CS6 would read as CS8.
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | HUPCL);
  // BOTHER makes the kernel take the numeric c_ospeed, so rates without a B constant, such as
  // 14400, work. Any data_bits other than 5, 6 or 7 selects CS8.
  t.c_cflag |= BOTHER | (data_bits == 5 ? CS5 : data_bits == 6 ? CS6 : data_bits == 7 ? CS7 : CS8);
  if (parenb) t.c_cflag |= PARENB;
  if (cstopb) t.c_cflag |= CSTOPB;
  if (hupcl) t.c_cflag |= HUPCL;
  t.c_cflag &= ~static_cast<tcflag_t>(CIBAUD);  // input speed follows the output speed
  t.c_ospeed = speed;
  t.c_ispeed = speed;
  return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace kolven::testing
