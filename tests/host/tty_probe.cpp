#include "tty_probe.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace host::testing {

TtyFraming read_framing(int fd) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return {};
  return {t.c_ospeed, (t.c_cflag & CSTOPB) != 0, (t.c_cflag & PARODD) != 0, (t.c_cflag & CMSPAR) != 0, true};
}

}  // namespace host::testing
