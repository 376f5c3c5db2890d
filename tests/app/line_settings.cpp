// Apart from the other test code: the kernel's termios2 header clashes with <termios.h>.
#include "line_settings.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace kolven::testing {

LineSettings read_line_settings(int fd) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return {};
  LineSettings s;
  s.speed = t.c_ospeed;
  switch (t.c_cflag & CSIZE) {
    case CS5: s.data_bits = 5; break;
    case CS6: s.data_bits = 6; break;
    case CS7: s.data_bits = 7; break;
    default: s.data_bits = 8; break;
  }
  s.two_stop_bits = (t.c_cflag & CSTOPB) != 0;
  s.parity = (t.c_cflag & PARENB) != 0;
  s.ok = true;
  return s;
}

}  // namespace kolven::testing
