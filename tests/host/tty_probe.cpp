/*
 * Asks the kernel directly for a terminal's settings and reduces them to plain flags that a test
 * can compare.
 */
#include "tty_probe.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace host::testing {

TtyFraming read_framing(int fd) {
  struct termios2 t {};
  // On failure the result keeps its defaults, so ok stays false.
  if (ioctl(fd, TCGETS2, &t) != 0) return {};
  TtyFraming f;
  f.speed = t.c_ospeed;
  f.cstopb = (t.c_cflag & CSTOPB) != 0;
  f.parodd = (t.c_cflag & PARODD) != 0;
  f.cmspar = (t.c_cflag & CMSPAR) != 0;
  f.raw = (t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN)) == 0 && (t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP)) == 0 &&
          (t.c_oflag & OPOST) == 0;
  f.hupcl = (t.c_cflag & HUPCL) != 0;
  f.local = (t.c_cflag & (CLOCAL | CREAD)) == (CLOCAL | CREAD);
  f.ok = true;
  return f;
}

bool set_hupcl(int fd) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  // Only this bit is added; the settings just read go back otherwise unchanged.
  t.c_cflag |= HUPCL;
  return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace host::testing
